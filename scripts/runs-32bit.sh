#!/bin/sh
# Tells whether this machine's kernel runs 32-bit x86 programs: some x86-64
# kernels are started with 32-bit emulation off ("32-bit emulation disabled"
# in dmesg), and there wine32 cannot start at all. Runs a 93-byte i386 ELF
# that only exits, so nothing needs installing to ask.
# Exit status 0 when it runs; else 1, with the reason on standard output.
# A machine that is not x86 answers 1 too.
set -u
case "$(uname -m)" in
  x86_64|amd64|i?86) ;;
  *) echo "this machine is $(uname -m), not x86"; exit 1 ;;
esac
dir=$(mktemp -d "${TMPDIR:-/tmp}/vpiktx-runs32.XXXXXX") || { echo "no temporary folder"; exit 1; }
trap 'rm -rf "$dir"' EXIT
# ELF header, one loadable segment, then: mov eax,1; xor ebx,ebx; int 0x80.
printf '\177\105\114\106\001\001\001\000\000\000\000\000\000\000\000\000\002\000\003\000\001\000\000\000\124\200\004\010\064\000\000\000\000\000\000\000\000\000\000\000\064\000\040\000\001\000\000\000\000\000\000\000\001\000\000\000\000\000\000\000\000\200\004\010\000\200\004\010\135\000\000\000\135\000\000\000\005\000\000\000\000\020\000\000\270\001\000\000\000\061\333\315\200' \
  >"$dir/exit32"
chmod +x "$dir/exit32"
if out=$("$dir/exit32" 2>&1); then
  exit 0
fi
echo "this kernel runs no 32-bit code (${out:-the 32-bit test program did not run})" | tr '\n' ' ' | sed 's/ *$//'
echo
exit 1
