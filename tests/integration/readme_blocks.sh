# shellcheck shell=bash
# Shared by the tests that follow the README on a Debian system, debian.sh
# (a clean root, no systemd) and systemd.sh (a booted one): the mirror to
# build it from, the README's blocks, and what a block may not say.
#   . tests/integration/readme_blocks.sh
# The caller sets source_dir (the checkout) and defines fail MESSAGE.

# The mirror this machine's apt uses for bookworm's main component.
bookworm_mirror() {
  local f uri=''
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    uri=$(awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++;
                             if ($(i + 1) == "bookworm") { print $i; exit } }' "$f")
    [ -n "$uri" ] && break
  done
  if [ -z "$uri" ]; then
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      uri=$(awk 'BEGIN { RS = ""; FS = "\n" }
        { u = ""; s = 0; for (i = 1; i <= NF; i++) {
            if ($i ~ /^URIs:/) { split($i, w, /[ \t]+/); u = w[2] }
            if ($i ~ /^Suites:/ && $i ~ /[ \t]bookworm([ \t]|$)/) s = 1 }
          if (s && u != "") { print u; exit } }' "$f")
      [ -n "$uri" ] && break
    done
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

# The README's shell block that begins with "# NAME", as written.
readme_block() {
  awk -v name="# $1" '
    /^ *```/ { if (inblock) exit; start = 1; next }
    start { start = 0; line = $0; sub(/^ */, "", line)
            if (line == name) { inblock = 1; indent = match($0, /[^ ]/) - 1; next } }
    inblock { print substr($0, indent + 1) }' "$source_dir/README.md"
}

# The packages the README's build block installs.
build_packages() {
  readme_block build | sed -n 's/^sudo apt-get install //p'
}

# What a block's output may not hold: an error, a warning, a complaint.
said_wrong() {
  grep -i -E '^(E|W): |^(sed|grep|sudo|bash|sh|service|systemctl): | failed|[^-]error[^-]|greet[.a-z]* is a disabled' "$1"
}

# package_later_version DEB OUT: DEB as the next version (its version with
# +1 after it, the same files), written to OUT: what an upgrade installs.
package_later_version() {
  local tree
  tree=$(mktemp -d)
  dpkg-deb -R "$1" "$tree/deb"
  sed -i 's/^Version: .*/&+1/' "$tree/deb/DEBIAN/control"
  dpkg-deb -b "$tree/deb" "$2" >/dev/null
  rm -rf "$tree"
}

# The commands that post the worked example from 8 clients at once, one
# request after another each, to URL $1, until the file $2.stop exists (at
# most 4,000 a client), and wait for them: each answer's status and size
# in $2.N.
load_commands() {
  cat <<EOF
rm -f $2.*
for n in 1 2 3 4 5 6 7 8; do
  (
    i=0
    while [ ! -e $2.stop ] && [ \$i -lt 4000 ]; do
      curl -s -m 30 -o /dev/null -w '%{http_code} %{size_download}\\n' -d name=Ann+Smith $1 >>$2.\$n || :
      i=\$((i + 1))
    done
  ) &
done
wait
EOF
}
