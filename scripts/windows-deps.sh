#!/bin/sh
# Installs what the Windows builds and their wine test run need: the
# MinGW-w64 i686 and x86_64 cross compilers (POSIX threads), wine64, and
# wine32 (i386 architecture) where this machine runs 32-bit code, and
# GoogleTest's sources. VPIKTX_WINDOWS=64 leaves wine32 out.
here=$(dirname "$0")
if [ "${VPIKTX_WINDOWS:-auto}" = 64 ] || ! "$here/runs-32bit.sh" >/dev/null; then
  exec "$here/install-deps.sh" windows64
fi
exec "$here/install-deps.sh" windows
