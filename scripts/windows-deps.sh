#!/bin/sh
# Installs what the 32-bit Windows build and its wine test run need, from
# Debian's archive: the MinGW-w64 i686 cross compilers (POSIX threads),
# wine with its 32-bit part (i386 architecture), and GoogleTest's sources.
# Idempotent and non-interactive; needs root. Does nothing when all is there.
set -eu

PACKAGES="g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32 googletest"

missing=""
for p in $PACKAGES; do
  case "$p" in
    wine32) q="wine32:i386" ;;
    *) q="$p" ;;
  esac
  if ! dpkg-query -W -f='${Status}' "$q" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -z "$missing" ]; then
  echo "windows-deps: all installed"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update
# shellcheck disable=SC2086
$SUDO apt-get install -y $missing
