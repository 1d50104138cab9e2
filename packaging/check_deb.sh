#!/bin/sh
# Packs the build with cpack -G DEB, unpacks the package with dpkg -x into a
# temporary root and checks what an installation gets: the files, a
# copyright file, our stand-ins of the host's libraries only in the
# package's own folder, RUNPATHs relative to $ORIGIN that lead there, links
# of the installed guides that resolve, man pages that hold more than the
# --help text, a changelog; then runs the installed vpihost's demo and the
# installed guides' command blocks from there, with no LD_LIBRARY_PATH: the
# installed programs must find the installed libraries by their RUNPATH,
# not the build tree's, and the guides must speak of installed commands.
# lintian, when installed, must find no error and no warning.
# Usage: check_deb.sh BUILD_DIR
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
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
         "$doc/copyright" "$doc/changelog.gz" "$doc/README.md" "$doc/docs/users-guide.md" "$doc/docs/vpihost.md" \
         "$doc/bench/README.md" "$doc/examples/VPIKTX.INT"; do
  [ -e "$root/$f" ] || { echo "FAIL: /$f not in the package"; status=1; }
done
grep -q '^License:' "$root/$doc/copyright" 2>/dev/null || { echo "FAIL: /$doc/copyright has no License field"; status=1; }
# The changelog's last entry is this version.
version=$(dpkg-deb --field "$deb" Version)
logged=$(gzip -dc "$root/$doc/changelog.gz" 2>/dev/null | sed -n '1s/^vpiktx (\([^)]*\)).*/\1/p')
[ "$logged" = "$version" ] || { echo "FAIL: /$doc/changelog.gz begins with version '$logged', the package is $version"; status=1; }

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
man_has vpihost '^\.SH "VPIHOST DEMO"'        # the commands
man_has vpihost '^\.SH "VPIHOST READ AND VPIHOST WRITE"'
man_has vpihost '^\.SH "VPIHOST PLOT'
man_has vpihost '^\.SH "SCRIPTS"'             # the script language
man_has vpihost 'expect log'
man_has vpihost '^\.SH "STATIONS FILE"'       # the stations-file settings
man_has vpihost 'refuse=A:CODE'
man_has vpihost '^\.SH "THE .INT FILE"'       # the .INT keys
man_has vpihost 'COMM_TIMEOUT'
man_has p200sim '^\.SH "P200SIM"'
man_has p200sim 'clear=N'

# The installed guides and man pages name the installed commands, not a
# build tree's, and keep none of the markers that chose their passages.
for f in $(cd "$root" && find "$doc" -name '*.md'); do
  if grep -nE 'build/(vpihost|p200sim|lib)|run_demo\.sh|^<!-- (source tree|end source tree|installed:)' "$root/$f"; then
    echo "FAIL: /$f names the build tree (above)"; status=1
  fi
done
for p in vpihost p200sim; do
  if gzip -dc "$root/usr/share/man/man1/$p.1.gz" | grep -nE 'build/(vpihost|p200sim|lib)|run_demo\.sh|<!--'; then
    echo "FAIL: $p.1 names the build tree (above)"; status=1
  fi
done
[ "$status" = 0 ] || exit 1

if command -v lintian >/dev/null 2>&1; then
  # Info tags (hardening flags of our own build, a spelling the driver's log
  # lines keep) are shown, not refused.
  if lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1; then rc=0; else rc=$?; fi
  grep -v 'running with root privileges' "$work/lintian.log" || true
  [ "$rc" = 0 ] || { echo "FAIL: lintian found errors or warnings (status $rc)"; exit 1; }
  echo "lintian: no errors, no warnings"
elif [ "${VPIKTX_NO_INSTALL:-0}" = 1 ]; then
  echo "SKIPPED: lintian check (no lintian, VPIKTX_NO_INSTALL=1)"
else
  echo "FAIL: no lintian: scripts/install-deps.sh tests installs it"; exit 1
fi

"$root/usr/bin/p200sim" --help | grep -q "usage: p200sim" || { echo "FAIL: p200sim --help"; exit 1; }

# The demo loads the installed driver, and it checks its own results.
(cd "$work" && "$root/usr/bin/vpihost" demo) || { echo "FAIL: installed vpihost demo"; exit 1; }
echo "installed package: demo passed"

# The guides' command blocks, run against the installed programs and the
# installed examples, as a reader of /usr/share/doc/vpiktx runs them.
bash "$here/../tests/doc_check.sh" "$root/usr/bin" "$root/$doc" README.md docs/users-guide.md \
  docs/vpihost.md docs/lines.md docs/platform-abi.md docs/design.md ||
  { echo "FAIL: the installed guides' blocks"; exit 1; }
