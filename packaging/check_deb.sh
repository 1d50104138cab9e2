#!/bin/sh
# Packs the build with cpack -G DEB, unpacks the package with dpkg -x into a
# temporary root and checks what an installation gets: the files, a
# copyright file, our stand-ins of the host's libraries only in the
# package's own folder, RUNPATHs relative to $ORIGIN that lead there, links
# of the installed guides that resolve, man pages that hold more than the
# --help text; then runs the installed vpihost's demo from there, with no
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
root=$work/root

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
private=usr/lib/$multiarch/vpiktx
doc=usr/share/doc/vpiktx
status=0
for f in usr/bin/vpihost usr/bin/p200sim \
         "$private/libvpiktx.so" "$private/liborvhost.so" "$private/libmdmlnk.so" \
         usr/share/man/man1/vpihost.1.gz usr/share/man/man1/p200sim.1.gz \
         "$doc/copyright" "$doc/README.md" "$doc/docs/users-guide.md" "$doc/docs/vpihost.md" \
         "$doc/bench/README.md" "$doc/examples/VPIKTX.INT"; do
  [ -e "$root/$f" ] || { echo "FAIL: /$f not in the package"; status=1; }
done
grep -q '^License:' "$root/$doc/copyright" 2>/dev/null || { echo "FAIL: /$doc/copyright has no License field"; status=1; }

# No library of ours under a generic name where the system's libraries are.
for f in $(cd "$root" && find usr/lib -name '*.so*' ! -path "$private/*"); do
  echo "FAIL: /$f is outside /$private"; status=1
done

# Nothing of the build tree may be left in a RUNPATH, and each must lead to
# the folder that holds the libraries.
for f in usr/bin/vpihost usr/bin/p200sim "$private/libvpiktx.so"; do
  runpath=$(readelf -d "$root/$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  echo "/$f RUNPATH: ${runpath:-none}"
  case "$runpath" in
    '$ORIGIN'*) ;;
    *) echo "FAIL: /$f: RUNPATH '$runpath' is not relative to \$ORIGIN"; status=1; continue ;;
  esac
  dir=$(dirname "$root/$f")/${runpath#\$ORIGIN}
  [ -e "$dir/libmdmlnk.so" ] || { echo "FAIL: /$f: RUNPATH '$runpath' does not lead to /$private"; status=1; }
done

# Every relative link of the installed Markdown files resolves there.
for md in $(cd "$root" && find "$doc" -name '*.md'); do
  for target in $(grep -o '](\([^)#]*\)' "$root/$md" | sed 's/^](//' | grep -v '^[a-z]*:' || true); do
    [ -e "$(dirname "$root/$md")/$target" ] || { echo "FAIL: /$md links to $target, not installed"; status=1; }
  done
done

# The man pages hold the programs' help and what the programs do.
man_has() {
  gzip -dc "$root/usr/share/man/man1/$1.1.gz" | grep -q -- "$2" ||
    { echo "FAIL: $1.1 does not hold '$2'"; status=1; }
}
for p in vpihost p200sim; do man_has "$p" "usage: $p"; done
man_has vpihost '^\.SH "SCRIPTS"'             # the script language
man_has vpihost 'expect log'
man_has vpihost '^\.SH "STATIONS FILE"'       # the stations-file settings
man_has vpihost 'refuse=A:CODE'
man_has vpihost '^\.SH "THE .INT FILE"'       # the .INT keys
man_has vpihost 'COMM_TIMEOUT'
man_has p200sim '^\.SH "P200SIM"'
man_has p200sim 'clear=N'
[ "$status" = 0 ] || exit 1

"$root/usr/bin/p200sim" --help | grep -q "usage: p200sim" || { echo "FAIL: p200sim --help"; exit 1; }

# The demo loads the installed driver, and it checks its own results.
(cd "$work" && "$root/usr/bin/vpihost" demo) || { echo "FAIL: installed vpihost demo"; exit 1; }
echo "installed package: demo passed"
