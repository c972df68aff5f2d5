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
