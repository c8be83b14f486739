#!/usr/bin/env bash
# Checks the README on a clean system, as a newcomer meets it: makes a minimal Debian 12 root with
# debootstrap (nothing added but git, no locale set), clones this project's committed state into
# it, runs the README's set-up lines exactly as written (the apt lines, then the venv lines once
# for python3 and once for pypy3) and then its test command, `make test`. Prints each step's time
# and result; exits non-zero when a step failed.
#
# The root is made afresh at FRESH_ROOT (default /var/tmp/tarnix-fresh) and left there for a look
# afterwards; `tools/fresh.sh clean` removes it. It takes about 5 GB and, with `make test`, half an
# hour or more. Only the machine's own network set-up is carried in: its CA bundle and
# /etc/pip.conf, as a network that inspects TLS needs them. The shared test data is not there, as
# on a newcomer's machine, unless FRESH_DATA names a folder to bind beside the clone as
# ../shared/data.
# Usage: tools/fresh.sh [clean]
# The steps are functions that timed() calls.
# shellcheck disable=SC2317
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
REPO="$PWD"
ROOT="${FRESH_ROOT:-/var/tmp/tarnix-fresh}"
CLONE=/root/tarnix

fail() { echo "fresh: $*" >&2; exit 1; }

unmount_under() {
  local m
  findmnt -rn -o TARGET | grep -E "^$1(/|$)" | sort -r | while IFS= read -r m; do
    umount -l "$m" 2>/dev/null
  done
}

remove_root() {
  unmount_under "$ROOT"
  rm -rf --one-file-system "$ROOT"
}

mkdir -p "$REPO/build/fresh" || fail "cannot create build/fresh"
declare -a report=()
status=0
# Runs a step, its output shown and kept in build/fresh/NAME.log, and records its time and result.
timed() {  # name, command ...
  local name="$1" log start rc
  shift
  log="$REPO/build/fresh/${name// /-}.log"
  printf '\n== fresh: %s ==\n' "$name"
  start=$(date +%s)
  "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  report+=("$(printf '%-5s %6s s  %s' "$([ "$rc" -eq 0 ] && echo ok || echo FAIL)" "$(($(date +%s) - start))" "$name")")
  [ "$rc" -eq 0 ] || status=1
  return "$rc"
}

# Runs a shell script inside the root as a login without a locale: root's shell in the clone's
# parent, PATH and HOME only. The root is a mount point of its own, as a machine's / is, so that
# the project's own chroot can be entered from inside it.
inside() {  # script
  # shellcheck disable=SC2016  # expanded by the inner shell
  unshare --mount --propagation private -- /bin/bash -c '
    root="$1" repo="$2" data="$3" script="$4"
    no() { echo "fresh: cannot enter $root: $1 failed" >&2; exit 125; }
    mount --bind "$root" "$root" || no "binding the root on itself"
    mount -t proc proc "$root/proc" || no "mounting /proc"
    mount --rbind /dev "$root/dev" || no "binding /dev"
    mount --rbind /sys "$root/sys" || no "binding /sys"
    { mkdir -p "$root/src" && mount --bind -o ro "$repo" "$root/src"; } || no "binding the project"
    if [ -n "$data" ]; then
      { mkdir -p "$root/root/shared/data" && mount --bind -o ro "$data" "$root/root/shared/data"; } \
        || no "binding $data"
    fi
    exec chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/bash -c "cd /root && $script"
  ' bash "$ROOT" "$REPO" "${FRESH_DATA:-}" "$1"
}

# The body of the README's Nth ```sh block under "## Install".
readme_block() {  # n
  awk -v want="$1" '
    /^## / { install = ($0 == "## Install") }
    install && /^```sh$/ { n++; if (n == want) { on = 1; next } }
    on && /^```$/ { exit }
    on { print }
  ' "$REPO/README.md"
}

make_root() {
  local mirror
  mirror="$(cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null \
    | grep -oE 'https?://[^ ]+/debian/?( |$)' | grep -v security | head -n1 | xargs)"
  mirror="${FRESH_MIRROR:-${mirror:-http://deb.debian.org/debian}}"
  if ! command -v debootstrap >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap \
      || { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap; } \
      || { echo "could not install debootstrap"; return 1; }
  fi
  remove_root
  echo "debootstrap bookworm from $mirror into $ROOT"
  debootstrap --variant=minbase --include=git bookworm "$ROOT" "$mirror" || return 1
  unmount_under "$ROOT"
  # The machine's network set-up, nothing else: its CAs as local ones, which the bundle keeps when
  # ca-certificates makes it anew.
  mkdir -p "$ROOT/etc/ssl/certs" "$ROOT/usr/local/share/ca-certificates" &&
    cp /etc/ssl/certs/ca-certificates.crt "$ROOT/etc/ssl/certs/" &&
    cp /etc/ssl/certs/ca-certificates.crt "$ROOT/usr/local/share/ca-certificates/machine.crt" || return 1
  [ ! -f /etc/pip.conf ] || cp /etc/pip.conf "$ROOT/etc/pip.conf"
}

setup_lines() {
  local block
  block="$(readme_block 1)"
  [ -n "$block" ] || { echo "no set-up block in the README's Install section"; return 1; }
  printf '%s\n' "$block"
  inside "set -ex
$block"
}

# The venv block as written, for the interpreter named: the README's own alternative line for
# PyPy replaces the first one.
venv_lines() {  # python3 | pypy3
  local block
  block="$(readme_block 2)"
  [ -n "$block" ] || { echo "no venv block in the README's Install section"; return 1; }
  [ "$1" = pypy3 ] && block="$(printf '%s\n' "$block" | sed -E '1s/^python3 -m venv \.venv.*/pypy3 -m venv .venv/')"
  printf '%s\n' "$block"
  inside "set -ex
cd $CLONE
rm -rf .venv build
$block
rm -rf .venv"
}

[ "$(id -u)" -eq 0 ] || fail "making and entering a root needs root"
case "${1:-}" in
  clean) remove_root; exit 0 ;;
  "") ;;
  *) echo "usage: tools/fresh.sh [clean]" >&2; exit 2 ;;
esac

timed "debootstrap Debian 12" make_root || { printf '%s\n' "${report[@]}"; exit 1; }
# The committed state, as a clone of the repository gives it.
timed "git clone" inside "git clone --quiet /src $CLONE && git -C $CLONE log --oneline -1"
timed "README set-up lines" setup_lines
timed "README venv lines, python3" venv_lines python3
timed "README venv lines, pypy3" venv_lines pypy3
timed "make test" inside "cd $CLONE && make test"

echo
echo "== fresh: summary (root at $ROOT, logs in build/fresh/) =="
printf '%s\n' "${report[@]}"
grep -hE '^(PASS|FAIL|SKIP)  ' "$REPO/build/fresh/make-test.log" 2>/dev/null
exit $status
