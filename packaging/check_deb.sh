#!/bin/sh
# Packs the build with cpack -G DEB, unpacks the package with dpkg -x into a
# temporary root and runs the installed vpihost's demo from there, with no
# LD_LIBRARY_PATH: the installed programs must find the installed libraries
# by their RUNPATH, not the build tree's.
# Usage: check_deb.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vpiktx-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"; echo "FAIL: cpack -G DEB"; exit 1; }
deb=$(ls "$work"/out/vpiktx_*.deb)
dpkg-deb --field "$deb" Package Version Architecture Depends
dpkg -x "$deb" "$work/root"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
status=0
for f in usr/bin/vpihost usr/bin/p200sim \
         "usr/lib/$multiarch/libvpiktx.so" "usr/lib/$multiarch/liborvhost.so" "usr/lib/$multiarch/libmdmlnk.so" \
         usr/share/man/man1/vpihost.1.gz usr/share/man/man1/p200sim.1.gz \
         usr/share/doc/vpiktx/README.md usr/share/doc/vpiktx/users-guide.md \
         usr/share/doc/vpiktx/examples/VPIKTX.INT; do
  [ -e "$work/root/$f" ] || { echo "FAIL: /$f not in the package"; status=1; }
done
# Nothing of the build tree may be left in a RUNPATH.
for f in usr/bin/vpihost usr/bin/p200sim "usr/lib/$multiarch/libvpiktx.so"; do
  runpath=$(readelf -d "$work/root/$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  echo "/$f RUNPATH: ${runpath:-none}"
  case "$runpath" in
    '$ORIGIN'*) ;;
    *) echo "FAIL: /$f: RUNPATH '$runpath' is not relative to \$ORIGIN"; status=1 ;;
  esac
done
[ "$status" = 0 ] || exit 1

# The man pages hold the programs' help.
for p in vpihost p200sim; do
  gzip -dc "$work/root/usr/share/man/man1/$p.1.gz" | grep -q "usage: $p" ||
    { echo "FAIL: $p.1 does not hold 'usage: $p'"; exit 1; }
done
"$work/root/usr/bin/p200sim" --help | grep -q "usage: p200sim" || { echo "FAIL: p200sim --help"; exit 1; }

# The demo loads the installed driver, and it checks its own results.
(cd "$work" && "$work/root/usr/bin/vpihost" demo) || { echo "FAIL: installed vpihost demo"; exit 1; }
echo "installed package: demo passed"
