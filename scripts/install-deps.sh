#!/bin/sh
# Installs, from Debian's archive, the packages a set of steps needs, and
# only those that are missing. Does nothing (and needs no network) when all
# are there. Uses sudo when not root. Exit status non-zero, with the list of
# packages, when they cannot be installed.
#
# Usage: scripts/install-deps.sh SET...
#   build     the driver, the host program and the simulator (./run_demo.sh)
#   tests     build + the normal tests: benchmarks, interoperability peers
#   clang     the clang builds: ThreadSanitizer, libFuzzer
#   windows   the Windows cross builds (32 and 64-bit) and wine: wine32 (i386
#             architecture) to run the 32-bit tests, wine64 for the 64-bit
#             session and kit
#   windows64 the same for a machine that runs no 32-bit code: no wine32,
#             no i386 architecture; the 64-bit tests run under wine64
#   full      all of the above but windows64 (./run_tests.sh)
#
# Waits up to ten minutes for another apt or dpkg run to finish.
#
# Environment: VPIKTX_NO_INSTALL=1 checks and reports only, installs nothing.
set -eu

here=$(cd "$(dirname "$0")" && pwd)

build="cmake ninja-build g++ binutils libgtest-dev libgmock-dev googletest"
# Independent Modbus implementations and tools, for the interoperability tests.
interop=$(grep -v '^[[:space:]]*#' "$here/interop-deps.txt" | tr '\n' ' ')
# chromium (and a font): the browser that shows vpihost plot's pictures to its
# test; lintian: the package test's check of the .deb.
tests="$build libbenchmark-dev clang-format chromium fonts-dejavu-core lintian $interop"
clang="clang libclang-rt-14-dev"
# wine32 is the i386 package (dpkg name wine32:i386).
windows64="g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 socat googletest"
windows="$windows64 wine32"

[ $# -gt 0 ] || set -- build
wanted=""
names=""
for set in "$@"; do
  case " $names " in *" $set "*) continue ;; esac
  names="${names:+$names }$set"
  case "$set" in
    build)   wanted="$wanted $build" ;;
    tests)   wanted="$wanted $tests" ;;
    clang)   wanted="$wanted $clang" ;;
    windows) wanted="$wanted $windows" ;;
    windows64) wanted="$wanted $windows64" ;;
    full)    wanted="$wanted $tests $clang $windows" ;;
    *) echo "install-deps: unknown set '$set' (build, tests, clang, windows, windows64, full)" >&2; exit 2 ;;
  esac
done

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=""
need_i386=0
for p in $wanted; do
  case " $missing " in *" $p "*) continue ;; esac
  q=$p
  [ "$p" = wine32 ] && q=wine32:i386
  if ! command -v dpkg-query >/dev/null 2>&1 || ! installed "$q"; then
    missing="$missing $p"
    [ "$p" = wine32 ] && need_i386=1
  fi
done
if [ -z "$missing" ]; then
  echo "install-deps: $names installed"
  exit 0
fi

fail() {
  echo "install-deps: $1" >&2
  echo "install-deps: missing Debian packages:$missing" >&2
  exit 1
}
[ "${VPIKTX_NO_INSTALL:-0}" = 1 ] && fail "VPIKTX_NO_INSTALL=1: not installing"
command -v apt-get >/dev/null 2>&1 || fail "no apt-get here: install the packages below by hand"
if [ "$need_i386" = 1 ]; then
  arch=$(dpkg --print-architecture)
  case "$arch" in
    amd64|i386) ;;
    *) fail "wine32 (32-bit wine for the Windows tests) needs an amd64 or i386 machine, this is $arch" ;;
  esac
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || fail "not root and no sudo: run this script as root"
  SUDO=sudo
fi

echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
if [ "$need_i386" = 1 ] && [ "$(dpkg --print-architecture)" != i386 ] &&
   ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386 || fail "dpkg --add-architecture i386 failed"
fi
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -q || fail "apt-get update failed"
# shellcheck disable=SC2086
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends $missing || fail "apt-get install failed"
echo "install-deps: $names installed"
