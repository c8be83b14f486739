# shellcheck shell=bash
# Shared set-up for the project's commands: system packages, the interpreters, per-interpreter
# virtual environments under build/venv/, and an incremental build of the module into each.
# Sourced, not run.
# Inside the sid chroot (tools/sid.sh) the clone is the same, its build output apart.
if [ -n "${TARNIX_SID:-}" ]; then BUILD="${BUILD:-build/sid}"; else BUILD="${BUILD:-build}"; fi
JOBS="${JOBS:-$(nproc)}"
mkdir -p "$BUILD/logs"

step() { printf '\n== %s ==\n' "$*"; }

SYSTEM_PACKAGES=(pypy3 pypy3-dev pypy3-venv libgtest-dev g++ cmake)

ensure_system_packages() {
  # The chroot's packages are tools/sid.sh's business.
  [ -n "${TARNIX_SID:-}" ] && return 0
  local missing=() p
  for p in "${SYSTEM_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # A newer cmake on PATH is as good as Debian's.
  if command -v cmake >/dev/null 2>&1; then
    local m=() x; for x in "${missing[@]}"; do [ "$x" = cmake ] || m+=("$x"); done; missing=("${m[@]}")
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo="" log="$BUILD/logs/apt.log"; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  step "installing system packages: ${missing[*]} (log: $log)"
  # apt's progress goes to the log; on failure its end is shown.
  { $sudo apt-get update -q && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"; } \
    >>"$log" 2>&1 || { tail -n 20 "$log"; echo "apt-get failed for: ${missing[*]} (log: $log)"; return 1; }
}

# The CPython versions that are tested and packaged, besides PyPy.
# shellcheck disable=SC2034  # read by the scripts that source this file
CPYTHON_VERSIONS=(3.9 3.10 3.11 3.12 3.13 3.14 3.15)
# Those that Debian stable lacks come from the sid chroot (tools/sid.sh), as does PyPy 8 (pypy8).
# shellcheck disable=SC2034
SID_CPYTHON_VERSIONS=(3.13 3.14 3.15)

# True when the CPython version $1 is taken from the sid chroot: not on this system, one of the
# chroot's, and not already inside it.
from_sid() {
  [ -z "${TARNIX_SID:-}" ] && [[ " ${SID_CPYTHON_VERSIONS[*]} " == *" $1 "* ]] && ! find_cpython "$1" >/dev/null
}

# Prints the full path of the interpreter $1 when it runs and is CPython $2 (e.g. 3.12).
cpython_path() {
  "$1" -c "import platform, sys
assert platform.python_implementation() == 'CPython' and '%d.%d' % sys.version_info[:2] == '$2'
print(sys.executable)" 2>/dev/null
}

# The full path of the CPython of one minor version (e.g. 3.12): python3.12 on PATH when it runs
# and is that version (a pyenv shim of a version that is not selected does not run), else the
# build that pyenv has of it. Prints nothing and fails when there is none.
find_cpython() {
  local v="$1" prefix exe
  cpython_path "python$v" "$v" && return 0
  if command -v pyenv >/dev/null 2>&1 && prefix="$(pyenv prefix "$v" 2>/dev/null)"; then
    cpython_path "$prefix/bin/python$v" "$v" && return 0
  fi
  # pyenv's folder without pyenv on PATH: the newest patch release of that version.
  while IFS= read -r exe; do
    cpython_path "$exe" "$v" && return 0
  done < <(printf '%s\n' "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v".*/bin/python"$v" | sort -rV)
  return 1
}

# The "X.Y" version of an interpreter.
python_version() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }

# A kind names its interpreter, optionally with a purpose in front: bench-pypy is a PyPy venv,
# cpython is python3 (the primary CPython), cpython3.12 is CPython 3.12 wherever it is found.
interpreter() {
  case "$1" in
    cpython|*-cpython) echo "${PYTHON:-python3}" ;;
    cpython3.*|*-cpython3.*) find_cpython "${1##*cpython}" ;;
    pypy|*-pypy) echo "${PYPY:-pypy3}" ;;
    pypy8|*-pypy8) [ -n "${TARNIX_SID:-}" ] && echo pypy3 ;;  # sid's pypy3 is PyPy 8
  esac
}
venv_dir() { echo "$BUILD/venv/$1"; }
venv_python() { echo "$(venv_dir "$1")/bin/python"; }

# Creates the environment and installs the tools from a requirements file (once per content).
ensure_venv() {
  local kind="$1" req="${2:-tests/requirements.txt}" dir stamp
  dir="$(venv_dir "$kind")"
  if [ ! -x "$dir/bin/python" ]; then
    local exe; exe="$(interpreter "$kind")" || { echo "no interpreter for $kind" >&2; return 1; }
    "$exe" -m venv "$dir" >"$BUILD/logs/venv-$kind.log" 2>&1 || return 1
    # The bundled pip may be too old for build options (-C); bring it up to date once.
    "$dir/bin/python" -m pip install -q --disable-pip-version-check -U pip \
      >>"$BUILD/logs/venv-$kind.log" 2>&1 || return 1
  fi
  stamp="$dir/.$(basename "$req").$(sha1sum "$req" | cut -c1-12)"
  if [ ! -f "$stamp" ]; then
    # On PyPy 8 a source-only dependency of the tools would fetch a Rust toolchain to build.
    local -a only_binary=()
    case "$kind" in *pypy8) only_binary=(--only-binary :all:) ;; esac
    "$dir/bin/python" -m pip install -q --disable-pip-version-check "${only_binary[@]}" -r "$req" \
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
