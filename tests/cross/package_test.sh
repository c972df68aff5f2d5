#!/usr/bin/env bash
# The Debian package cross-built for another architecture
# (dpkg-buildpackage -a ARCH) from a copy of the checkout, checked against
# the package built for this machine by the debian.package test: the same
# files with the same modes and the same conffiles, Architecture ARCH, the
# program a static executable for ARCH that answers the worked example
# (under qemu-user), and lintian without an error or a warning.
#   package_test.sh ARCH WORK SOURCE REFERENCE_DIR
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 ARCH WORK SOURCE REFERENCE_DIR"; exit 2; }
arch=$1 work=$2 source_dir=$3 reference_dir=$4
qemu=${GREET_QEMU_USER:?GREET_QEMU_USER: the qemu-user program for $arch}

fail() {
  echo "FAIL: $*"
  exit 1
}
. "$(dirname "$0")/../support/package.sh"

# What file(1) says of a static executable for the architecture: column
# 18 of its row of cmake/architectures.txt, where a "+" stands for a space.
table=$(dirname "$0")/../../cmake/architectures.txt
machine=$(awk -v arch="$arch" '$1 == arch { print $18 }' "$table")
if [ -z "$machine" ] || [ "$machine" = - ]; then
  fail "no package test for $arch"
fi
machine=${machine//+/ }

rm -rf "$work"
package_copy_checkout "$source_dir" "$work/src"
(cd "$work/src" && dpkg-buildpackage -a "$arch" -b -us -uc) >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; fail "dpkg-buildpackage -a $arch"; }
deb=$(package_the_deb "$work" "$arch")
reference_deb=$(package_the_deb "$reference_dir")
echo "built $(basename "$deb"), against $(basename "$reference_deb")"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

[ "$(dpkg-deb --field "$deb" Package)" = greet ] || fail "Package is not greet"
[ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || fail "Architecture is not $arch"

# listing DEB: mode, owner and name of each file, directories left out.
listing() {
  dpkg-deb --contents "$1" | awk '$1 !~ /^d/ { print $1, $2, $6 }'
}
diff <(listing "$reference_deb") <(listing "$deb") || fail "the files differ from $(basename "$reference_deb")'s"
diff <(dpkg-deb --ctrl-tarfile "$reference_deb" | tar -xOf - ./conffiles) \
  <(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles) || fail "the conffiles differ"

root=$work/root
dpkg-deb -x "$deb" "$root"
type=$(file -b "$root/usr/lib/cgi-bin/greet")
echo "usr/lib/cgi-bin/greet: $type"
case "$type" in
  *"$machine"*"statically linked"*) ;;
  *) fail "/usr/lib/cgi-bin/greet is no static $arch executable" ;;
esac
env -i CONTENT_LENGTH="$(wc -c <"$worked_example_request")" "$qemu" "$root/usr/lib/cgi-bin/greet" \
  <"$worked_example_request" >"$work/example.out"
cmp "$worked_example_response" "$work/example.out" ||
  fail "the packaged greet does not answer the worked example"
echo "the packaged greet answers the worked example under $(basename "$qemu")"

package_lintian "$deb"
