#!/bin/sh
# Installs what the 32-bit Windows build and its wine test run need: the
# MinGW-w64 i686 cross compilers (POSIX threads), wine with its 32-bit part
# (i386 architecture) and GoogleTest's sources.
exec "$(dirname "$0")/install-deps.sh" windows
