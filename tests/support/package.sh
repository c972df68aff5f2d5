# Shared by the shell tests of the Debian package (sourced, not run): the
# copy of the checkout it is built from, finding the .deb, lintian, and the
# worked example's bytes.
#   . tests/support/package.sh
# The caller defines fail MESSAGE (prints it and exits non-zero).

package_support=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The worked example: the request's body (its length is its size) and the
# whole answer, CR LF line ends and all.
worked_example_request=$package_support/worked_example.request
worked_example_response=$package_support/worked_example.response

# package_copy_checkout SOURCE DEST: the checkout as git has it (or as it
# is, outside git) into DEST, so that dpkg-buildpackage there writes
# ../greet_*.deb next to DEST and the checkout stays as it was.
package_copy_checkout() {
  local source_dir=$1 dest=$2
  rm -rf "$dest"
  mkdir -p "$dest"
  if git -C "$source_dir" rev-parse 2>/dev/null; then
    git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
      (cd "$source_dir" && tar --null -T - -cf -) | tar -xf - -C "$dest"
  else
    tar -C "$source_dir" --exclude=./build --exclude=./debian/build -cf - . | tar -xf - -C "$dest"
  fi
}

# package_the_deb DIR [ARCH]: the one greet_*.deb (greet_*_ARCH.deb) in DIR.
package_the_deb() {
  local arch=${2:-*}
  local debs=("$1"/greet_*_$arch.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one greet_*_$arch.deb in $1"
  echo "${debs[0]}"
}

# package_lintian DEB: lintian --pedantic, as a reviewer would run it; its
# report printed, and no error and no warning in it.
package_lintian() {
  local out
  # lintian says on standard error that it runs as root; that is all it says there.
  out=$(lintian --pedantic --display-info --show-overrides "$1" 2>/dev/null) || true
  echo "$out"
  ! grep -E '^[EW]: ' <<<"$out" >/dev/null || fail "lintian reports errors or warnings"
}
