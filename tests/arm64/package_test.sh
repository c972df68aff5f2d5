#!/usr/bin/env bash
# The Debian package cross-built for arm64 (dpkg-buildpackage -a arm64) from
# a copy of the checkout, checked against the amd64 package that the
# debian.package test builds: the same files with the same modes and the
# same conffiles, Architecture arm64, the program a static aarch64
# executable that answers the worked example (under qemu-user), and
# lintian without an error or a warning.
#   package_test.sh WORK SOURCE AMD64_DIR
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 WORK SOURCE AMD64_DIR"; exit 2; }
work=$1 source_dir=$2 amd64_dir=$3
qemu=${GREET_QEMU_USER:-qemu-aarch64-static}

fail() {
  echo "FAIL: $*"
  exit 1
}

# the_deb DIR ARCH: the one greet_*_ARCH.deb in DIR.
the_deb() {
  local debs=("$1"/greet_*_"$2".deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "expected one greet_*_$2.deb in $1"
  fi
  echo "${debs[0]}"
}

# The checkout as git has it (or as it is, outside git), so that
# ../greet_*.deb lands in WORK and the checkout stays as it was.
rm -rf "$work"
mkdir -p "$work/src"
if git -C "$source_dir" rev-parse 2>/dev/null; then
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
    (cd "$source_dir" && tar --null -T - -cf -) | tar -xf - -C "$work/src"
else
  tar -C "$source_dir" --exclude=./build --exclude=./debian/build -cf - . | tar -xf - -C "$work/src"
fi
(cd "$work/src" && dpkg-buildpackage -a arm64 -b -us -uc) >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; fail "dpkg-buildpackage -a arm64"; }
deb=$(the_deb "$work" arm64)
amd64_deb=$(the_deb "$amd64_dir" amd64)
echo "built $(basename "$deb")"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

[ "$(dpkg-deb --field "$deb" Package)" = greet ] || fail "Package is not greet"
[ "$(dpkg-deb --field "$deb" Architecture)" = arm64 ] || fail "Architecture is not arm64"

# listing DEB: mode, owner and name of each file, directories left out.
listing() {
  dpkg-deb --contents "$1" | awk '$1 !~ /^d/ { print $1, $2, $6 }'
}
diff <(listing "$amd64_deb") <(listing "$deb") || fail "the files differ from the amd64 package's"
diff <(dpkg-deb --ctrl-tarfile "$amd64_deb" | tar -xOf - ./conffiles) \
  <(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles) || fail "the conffiles differ"

root=$work/root
dpkg-deb -x "$deb" "$root"
type=$(file -b "$root/usr/lib/cgi-bin/greet")
echo "usr/lib/cgi-bin/greet: $type"
case "$type" in
  *"ARM aarch64"*"statically linked"*) ;;
  *) fail "/usr/lib/cgi-bin/greet is no static aarch64 executable" ;;
esac
expected=$(printf 'Content-type: text/html\r\n\r\n<HTML>\r\n<HEAD>\r\n<TITLE>Merrowgate</TITLE>\r\n</HEAD>\r\n<BODY>\r\n<CENTER>\r\n<H1>Hello, Ann Smith !</H1>\r\n<H1>This page is just for you!</H1>\r\n</CENTER>\r\n</BODY>\r\n</HTML>\r\n' | od -An -tx1)
got=$(printf 'name=Ann+Smith' | env -i CONTENT_LENGTH=14 "$qemu" "$root/usr/lib/cgi-bin/greet" | od -An -tx1)
[ "$got" = "$expected" ] || fail "the packaged greet does not answer the worked example"
echo "the packaged greet answers the worked example under $(basename "$qemu")"

# lintian says on standard error that it runs as root; that is all it says there.
out=$(lintian --pedantic --display-info --show-overrides "$deb" 2>/dev/null) || true
echo "$out"
! grep -E '^[EW]: ' <<<"$out" >/dev/null || fail "lintian reports errors or warnings"
