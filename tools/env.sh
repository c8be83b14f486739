# Shared set-up for the project's commands: system packages, per-interpreter virtual environments
# under build/venv/, and an incremental build of the module into each. Sourced, not run.
BUILD="${BUILD:-build}"
JOBS="${JOBS:-$(nproc)}"
mkdir -p "$BUILD/logs"

step() { printf '\n== %s ==\n' "$*"; }

SYSTEM_PACKAGES=(pypy3 pypy3-dev pypy3-venv libgtest-dev g++ cmake)

ensure_system_packages() {
  local missing=() p
  for p in "${SYSTEM_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # A newer cmake on PATH is as good as Debian's.
  if command -v cmake >/dev/null 2>&1; then
    local m=() x; for x in "${missing[@]}"; do [ "$x" = cmake ] || m+=("$x"); done; missing=("${m[@]}")
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  step "installing system packages: ${missing[*]}"
  local sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

# A kind names its interpreter, optionally with a purpose in front: bench-pypy is a PyPy venv.
interpreter() {
  case "$1" in
    cpython|*-cpython) echo "${PYTHON:-python3}" ;;
    pypy|*-pypy) echo "${PYPY:-pypy3}" ;;
  esac
}
venv_dir() { echo "$BUILD/venv/$1"; }
venv_python() { echo "$(venv_dir "$1")/bin/python"; }

# Creates the environment and installs the tools from a requirements file (once per content).
ensure_venv() {
  local kind="$1" req="${2:-tests/requirements.txt}" dir stamp
  dir="$(venv_dir "$kind")"
  if [ ! -x "$dir/bin/python" ]; then
    "$(interpreter "$kind")" -m venv "$dir" >"$BUILD/logs/venv-$kind.log" 2>&1 || return 1
    # The bundled pip may be too old for build options (-C); bring it up to date once.
    "$dir/bin/python" -m pip install -q --disable-pip-version-check -U pip \
      >>"$BUILD/logs/venv-$kind.log" 2>&1 || return 1
  fi
  stamp="$dir/.$(basename "$req").$(sha1sum "$req" | cut -c1-12)"
  if [ ! -f "$stamp" ]; then
    "$dir/bin/python" -m pip install -q --disable-pip-version-check -r "$req" \
      >>"$BUILD/logs/venv-$kind.log" 2>&1 || { tail -n 20 "$BUILD/logs/venv-$kind.log"; return 1; }
    touch "$stamp"
  fi
}

# Builds the module incrementally (one build tree per interpreter) and installs it into the venv.
install_module() {
  local kind="$1"; shift
  "$(venv_python "$kind")" -m pip install -q --disable-pip-version-check --no-build-isolation \
    -C build-dir="$BUILD/py/$kind" -C cmake.define.TARNIX_WERROR=ON "$@" . \
    >"$BUILD/logs/build-$kind.log" 2>&1 || { tail -n 40 "$BUILD/logs/build-$kind.log"; return 1; }
}
