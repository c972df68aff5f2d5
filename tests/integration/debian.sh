#!/usr/bin/env bash
# The Debian package as a user meets it. Three steps, each a ctest test:
#   debian.sh package WORK SOURCE   build ../greet_*.deb from a copy of SOURCE
#   debian.sh lintian WORK          lintian --pedantic: no error, no warning
#   debian.sh system WORK SOURCE    a clean bookworm root (debootstrap)
#       where a user with sudo runs the README's blocks as written: the
#       build, then for one server at a time the install, enable and restart
#       (in a network of its own, where curl and chromium ask the server for
#       the form, the greeting and a too long body), then the removal; each
#       server by its CGI route and by its FastCGI route, and Apache's
#       HTTPS site (HTTP/2) by the README's block for it.
# The minimal root is cached as a tarball under WORK/cache, so that a rerun
# needs no download. Every mount lives in a private mount namespace and ends
# with it, so nothing stays mounted whatever happens.
set -euo pipefail

step=${1:?usage: debian.sh package|lintian|system WORK [SOURCE]}
work=${2:?usage: debian.sh package|lintian|system WORK [SOURCE]}
source_dir=${3:-}
mkdir -p "$work"
work=$(cd "$work" && pwd)
PATH=$PATH:/usr/sbin:/sbin

fail() {
  echo "FAIL: $*" >&2
  # The route's server in the root, where one runs: what its log says.
  local log=${root:-}/var/log/${failing_server:-none}/error.log
  if [ -s "$log" ]; then
    echo "$log ends:" >&2
    tail -n 20 "$log" >&2
  fi
  show_greet_processes
  exit 1
}

# greet's processes in the root, on standard error: what each waits in
# and holds. An accepting process (the listener at 0) that holds a
# connection too and waits in poll cannot pass it on: the kernel refuses
# a user more descriptors in flight than the sender's limit on open files
# (64 for the accepting process), counting every process of that user on
# the machine, so another greet of www-data's with connections waiting in
# its pair (another test's, or a load test's) holds this one up.
show_greet_processes() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "${root:-}/usr/lib/cgi-bin/greet" ] || continue
    echo "greet ${p#/proc/}: waits in $(cat "$p/wchan" 2>/dev/null)," \
      "holds $(ls -l "$p/fd" 2>/dev/null | awk 'NR > 1 { printf "%s->%s ", $9, $11 }')" >&2
  done
}

. "$(dirname "$0")/../support/package.sh"
. "$(dirname "$0")/readme_blocks.sh"

the_deb() {
  package_the_deb "$work"
}

# ---- the package: dpkg-buildpackage in a copy of the checkout, so that
# ../greet_*.deb lands in WORK and the checkout stays as it was. Run as root,
# it builds as nobody, as a user would: the package needs no root to build.
build_package() {
  [ -n "$source_dir" ] || fail "package: SOURCE missing"
  local as_user=() parent=$work
  rm -rf "$work/src" "$work/user" "$work"/greet_*
  if [ "$(id -u)" -eq 0 ]; then
    # Somewhere nobody can reach whatever the checkout's own folders allow
    # (a clone in a mktemp folder is root's alone).
    parent=$(mktemp -d "${TMPDIR:-/tmp}/greet-package.XXXXXX")
    chmod 755 "$parent"
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/nonexistent)
  fi
  package_copy_checkout "$source_dir" "$parent/src"
  [ ${#as_user[@]} -eq 0 ] || chown -R nobody:nogroup "$parent"
  (cd "$parent/src" && "${as_user[@]}" dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log"; [ "$parent" = "$work" ] || rm -rf "$parent"; fail "dpkg-buildpackage"; }
  if [ "$parent" != "$work" ]; then
    mv "$parent"/greet_* "$work/" && mv "$parent/src" "$work/src" && rmdir "$parent"
  fi
  local deb
  deb=$(the_deb)
  echo "built $(basename "$deb")"
  dpkg-deb --info "$deb"
  dpkg-deb --contents "$deb"

  # What it holds, file by file, and which of them are conffiles.
  local files expected
  files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k 3)
  expected='-rw-r--r-- root/root ./etc/apache2/conf-available/greet-fastcgi.conf
-rw-r--r-- root/root ./etc/apache2/conf-available/greet.conf
-rw-r--r-- root/root ./etc/default/greet
-rw-r--r-- root/root ./etc/greet/index.html
-rwxr-xr-x root/root ./etc/init.d/greet
-rw-r--r-- root/root ./etc/lighttpd/conf-available/50-greet-fastcgi.conf
-rw-r--r-- root/root ./etc/lighttpd/conf-available/50-greet.conf
-rw-r--r-- root/root ./etc/logrotate.d/greet
-rw-r--r-- root/root ./etc/nginx/conf.d/greet-fastcgi-upstream.conf
-rw-r--r-- root/root ./etc/nginx/snippets/greet-fastcgi.conf
-rw-r--r-- root/root ./etc/nginx/snippets/greet.conf
-rw-r--r-- root/root ./lib/systemd/system/greet.service
-rw-r--r-- root/root ./lib/systemd/system/greet.socket
-rwxr-xr-x root/root ./usr/lib/cgi-bin/greet
-rw-r--r-- root/root ./usr/share/doc/greet/README.Debian
-rw-r--r-- root/root ./usr/share/doc/greet/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/greet/copyright
lrwxrwxrwx root/root ./usr/share/greet/index.html
-rw-r--r-- root/root ./usr/share/lintian/overrides/greet
-rw-r--r-- root/root ./usr/share/man/man8/greet.8.gz'
  [ "$files" = "$expected" ] || fail "the package holds:
$files"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles | sort | diff - <(
    printf '%s\n' /etc/apache2/conf-available/greet-fastcgi.conf /etc/apache2/conf-available/greet.conf \
      /etc/default/greet /etc/greet/index.html /etc/init.d/greet \
      /etc/lighttpd/conf-available/50-greet-fastcgi.conf /etc/lighttpd/conf-available/50-greet.conf \
      /etc/logrotate.d/greet /etc/nginx/conf.d/greet-fastcgi-upstream.conf \
      /etc/nginx/snippets/greet-fastcgi.conf /etc/nginx/snippets/greet.conf) || fail "conffiles differ"
  # The files it installs are the ones in the checkout.
  local pair
  for pair in etc/apache2/conf-available/greet.conf:www/servers/apache2/greet.conf \
    etc/apache2/conf-available/greet-fastcgi.conf:www/servers/apache2/greet-fastcgi.conf \
    etc/lighttpd/conf-available/50-greet.conf:www/servers/lighttpd/50-greet.conf \
    etc/lighttpd/conf-available/50-greet-fastcgi.conf:www/servers/lighttpd/50-greet-fastcgi.conf \
    etc/nginx/snippets/greet.conf:www/servers/nginx/greet.conf \
    etc/nginx/snippets/greet-fastcgi.conf:www/servers/nginx/greet-fastcgi.conf \
    etc/nginx/conf.d/greet-fastcgi-upstream.conf:www/servers/nginx/greet-fastcgi-upstream.conf \
    etc/init.d/greet:debian/greet.init lib/systemd/system/greet.socket:debian/greet.socket \
    lib/systemd/system/greet.service:debian/greet.service etc/greet/index.html:www/index.html \
    etc/default/greet:debian/greet.default etc/logrotate.d/greet:debian/greet.logrotate \
    usr/share/doc/greet/README.Debian:debian/README.Debian; do
    cmp "$work/src/debian/greet/${pair%%:*}" "$source_dir/${pair#*:}" || fail "${pair%%:*} differs"
  done
  # The init script is started on installation where systemd does not run,
  # the socket unit where it does.
  for script in postinst prerm postrm; do
    grep -q 'greet' "$work/src/debian/greet/DEBIAN/$script" || fail "$script does not handle greet's services"
  done
  grep -q "deb-systemd-helper enable 'greet.socket'" "$work/src/debian/greet/DEBIAN/postinst" ||
    fail "postinst does not enable greet.socket"
  grep -q 'update-rc.d greet defaults' "$work/src/debian/greet/DEBIAN/postinst" ||
    fail "postinst does not enable /etc/init.d/greet"
}

# ---- lintian, as a reviewer would run it.
run_lintian() {
  package_lintian "$(the_deb)"
  check_units
}

# The socket unit and its service as systemd reads them: systemd-analyze
# verify (which also wants the program and the man page to exist: here the
# package's own, by a copy of the units that names its program), and the
# service's exposure as systemd-analyze security scores it (0 best, 10
# worst), which must stay at 1.0 or below.
check_units() {
  local tree=$work/src/debian/greet units u
  units=$(mktemp -d)
  for u in greet.socket greet.service; do
    sed "s|^ExecStart=/usr/lib/cgi-bin/greet|ExecStart=$tree/usr/lib/cgi-bin/greet|" \
      "$tree/lib/systemd/system/$u" >"$units/$u"
  done
  MANPATH=$tree/usr/share/man systemd-analyze verify "$units/greet.socket" "$units/greet.service" ||
    { rm -rf "$units"; fail "systemd-analyze verify"; }
  echo "systemd-analyze verify greet.socket greet.service: no complaint"
  local score
  score=$(systemd-analyze security --offline=yes --threshold=10 "$units/greet.service" | tail -n 1) ||
    { rm -rf "$units"; fail "systemd-analyze security: $score"; }
  rm -rf "$units"
  echo "systemd-analyze security: $score"
}

# ---- the clean system.

servers=(lighttpd apache2 'nginx fcgiwrap' spawn-fcgi)
root=$work/root
out=$root/tmp/greet-test

# Runs a shell script inside the root, in a mount and PID namespace of its
# own (and with `-n`, a network of its own with only loopback, up): /proc,
# /sys and /dev are mounted there and gone with the namespace (/run with
# the mode 755 a booted system gives it), and every
# process the script started ends with it. With in_root_exec set, unshare
# takes the caller's place (in a subshell: its pid is then the caller's).
in_root() {
  local net=()
  if [ "$1" = -n ]; then
    net=(--net)
    shift
  fi
  ${in_root_exec:+exec} unshare --mount --pid --fork --kill-child "${net[@]}" /bin/sh -ec '
    root=$1 net=$2; shift 2
    [ -z "$net" ] || ip link set lo up
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount -t tmpfs -o mode=755 tmpfs "$root/run"
    mkdir "$root/run/lock"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 /bin/sh -ec "$@"
  ' in_root "$root" "${net[*]}" "$@"
}

# The minimal root with the servers' packages downloaded (not installed),
# as a tarball keyed by the mirror, the package list and the week, so that
# a security update reaches it within a week.
make_root_tarball() {
  local mirror key tarball fresh
  mirror=$(bookworm_mirror)
  key=$(printf '%s\n' "$mirror" "curl sudo; one at a time: ${servers[*]}; $(build_packages)" "$(date +%G-%V)" |
    sha256sum | cut -c1-16)
  tarball=$work/cache/bookworm-minbase-$key.tar
  if [ -f "$tarball" ]; then
    echo "$tarball"
    return
  fi
  rm -rf "$work/cache" && mkdir -p "$work/cache"
  fresh=$work/cache/fresh
  echo "debootstrap --variant=minbase bookworm from $mirror" >&2
  debootstrap --variant=minbase bookworm "$fresh" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap"; }
  root=$fresh in_root_download >"$work/download.log" 2>&1 ||
    { tail -n 20 "$work/download.log" >&2; fail "apt-get --download-only install ${servers[*]}"; }
  tar -C "$fresh" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
  rm -rf "$fresh"
  echo "$tarball"
}

# curl (the test's own client) and sudo (the user's) installed; the build's
# packages and each server only downloaded, for the README's commands to
# install. One server at a time, as the README installs them: apt picks
# among alternatives by what else comes along.
in_root_download() {
  in_root 'apt-get -o DPkg::Lock::Timeout=600 -qq update
           apt-get -o DPkg::Lock::Timeout=600 -qq -y install curl sudo
           for s in '"$(printf "'%s' " "$(build_packages)" "${servers[@]}")"'; do
             apt-get -o DPkg::Lock::Timeout=600 -qq -y --download-only install $s
           done'
}

refuse_if_mounted() {
  ! grep -q " $1[/ ]" /proc/self/mountinfo || fail "something is mounted under $1"
}

# The worked example's page as the server passes it on: without the CGI
# header, which is the answer's first two lines.
expected_page() {
  sed 1,2d "$worked_example_response"
}

# The user who follows the README in the root, in the checkout ~/greet.
user=ann
home=/home/$user

# The commands that run the README's block $1 in the root as the user would
# at a terminal: bash in ~/greet, Debian's PATH for users, sudo for root.
as_user_commands() {
  local block file=${1// /-}.sh
  block=$(readme_block "$1")
  [ -n "$block" ] || fail "the README has no shell block beginning with '# $1'"
  printf '%s\n' "$block" >"$out/$file"
  echo "setpriv --reuid=$user --regid=$user --init-groups env -i HOME=$home USER=$user LOGNAME=$user \
    PATH=/usr/local/bin:/usr/bin:/bin LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    bash -ec 'cd ~/greet && exec bash -e /tmp/greet-test/$file'"
}

wait_for_port_80() {
  echo 'i=0; until curl -s -o /dev/null http://127.0.0.1/; do i=$((i + 1)); [ $i -lt 100 ]; sleep 0.1; done'
}

# Starts the server of route $1 (lighttpd, apache2, nginx, or the same with
# -fastcgi) with its stock configuration as its init script would, and
# waits until port 80 answers. Only nginx's CGI route has fcgiwrap, whose
# init script (on spawn-fcgi, which the README's block without systemd
# installed) makes its socket as its systemd unit would.
start_commands() {
  [ "$1" != nginx ] || echo '/etc/init.d/fcgiwrap start >/dev/null'
  echo "/etc/init.d/${1%-fastcgi} start"
  wait_for_port_80
}

# The body's bound of route $1: lighttpd, apache2, nginx (CGI) or the same
# with -fastcgi.
bound_of() {
  case $1 in
    *-fastcgi) echo 65536 ;;
    *) echo 4096 ;;
  esac
}

# Asks server $1 (started) for the greeting, the form and the redirect;
# what it answered goes to /tmp/greet-test/$1.*.
ask_commands() {
  local long=$(($(bound_of "$1") + 1))
  cat <<EOF
o=/tmp/greet-test/$1
curl -sS -o \$o.post.body -w '%{http_code} %{content_type}\n' --data-binary @/tmp/greet-test/example.request http://127.0.0.1/cgi-bin/greet >\$o.post
curl -sS -o \$o.get.body -w '%{http_code} %{content_type}\n' http://127.0.0.1/cgi-bin/greet >\$o.get
curl -sS -o \$o.form.body -w '%{http_code} %{content_type}\n' http://127.0.0.1/greet/ >\$o.form
curl -sS -o /dev/null -w '%{http_code} %{redirect_url}\n' http://127.0.0.1/greet >\$o.redirect
head -c $long /dev/zero | tr '\\0' a >/tmp/greet-test/long-body
curl -sS -o /dev/null -w '%{http_code}\n' --data-binary @/tmp/greet-test/long-body \\
  http://127.0.0.1/cgi-bin/greet >\$o.long
# name=Ann, a 0x1A and bytes up to the bound, 200 times, 8 at a time; then
# chunked bodies of 5 bytes, 4096 bytes and 10 MiB. A failed transfer shows
# as 000, so curl's own status is not needed.
{ printf 'name=Ann\032'; head -c 4087 /dev/zero | tr '\\0' x; } >/tmp/greet-test/0x1a-body
curl -sS --no-progress-meter --parallel --parallel-max 8 -o "\$o.0x1a.#1" -w '%{http_code}\n' \\
  --data-binary @/tmp/greet-test/0x1a-body 'http://127.0.0.1/cgi-bin/greet?[1-200]' >\$o.0x1a || :
for n in 5 4096 10485760; do
  { printf name=; head -c \$((n - 5)) /dev/zero | tr '\\0' a; } >/tmp/greet-test/chunked-body
  curl -sS -o /dev/null -w "\$n %{http_code}\n" -H 'Transfer-Encoding: chunked' \\
    --data-binary @/tmp/greet-test/chunked-body http://127.0.0.1/cgi-bin/greet >>\$o.chunked || :
done
EOF
  [[ $1 == *-fastcgi ]] || return 0
  # Over FastCGI, only the greet that is running can answer: with every
  # greet process stopped, nothing does (the CGI route would start a new
  # one). The three servers reach it on the package's socket.
  cat <<'EOF'
greets() { for p in /proc/[0-9]*; do [ "$(readlink $p/exe)" != /usr/lib/cgi-bin/greet ] || echo ${p#/proc/}; done; }
kill -STOP $(greets)
curl -s -m 3 -o /dev/null -w '%{http_code}\n' -d name=Ann+Smith http://127.0.0.1/cgi-bin/greet >$o.stopped || :
kill -CONT $(greets)
# A killed accepting process (the starter's first child), then a killed
# starter (the process spawn-fcgi's shell started):
# milliseconds until the page comes again.
answer_within() {
  i=0 t=$(date +%s%N)
  until [ "$(curl -s -m 5 -o /dev/null -w '%{http_code}' -d name=Ann+Smith http://127.0.0.1/cgi-bin/greet)" = 200 ]; do
    i=$((i + 1)); [ $i -lt 300 ] || { echo never; return; }; sleep 0.1
  done
  echo $((($(date +%s%N) - t) / 1000000))
}
starter() {
  for g in $(greets); do
    p=$(sed -n 's/^PPid:\t//p' /proc/$g/status)
    if [ "$p" = "$(cat /run/greet.pid 2>/dev/null)" ]; then
      echo $g; return
    fi
  done
}
s=$(starter)
kill -KILL $(cut -d' ' -f1 /proc/$s/task/$s/children)
answer_within >$o.killed-accepting
kill -KILL $(starter)
answer_within >$o.killed-starter
if [ -S /run/greet.socket ]; then
  stat -c '%U %G %a' /run/greet.socket >$o.socket
  service greet status >/dev/null && echo running >$o.status
  service greet stop >/dev/null
  i=0; while [ -n "$(greets)" ] && [ $i -lt 30 ]; do i=$((i + 1)); sleep 0.1; done
  { greets; [ ! -e /run/greet.socket ] || echo /run/greet.socket; } >$o.after-stop
  service greet start >/dev/null
  curl -sS -o $o.restarted.body -w '%{http_code}\n' -d name=Ann+Smith http://127.0.0.1/cgi-bin/greet >$o.restarted
fi
EOF
}

# An upgrade under load (the FastCGI routes), as on a system booted with
# sysvinit, whose services the package may restart: no policy-rc.d, an
# init, and runlevel 2 (the root has neither /sbin/init nor a utmp that
# tells the runlevel, and without them invoke-rc.d starts nothing). The
# package of the next version, the same files, installed while 8 clients
# post the worked example; then the program each greet process runs.
upgrade_commands() {
  [[ $1 == *-fastcgi ]] || return 0
  cat <<EOF
rm -f /usr/sbin/policy-rc.d
ln -s /bin/true /usr/sbin/init
printf '#!/bin/sh\necho N 2\n' >/usr/sbin/runlevel
chmod 755 /usr/sbin/runlevel
( $(load_commands http://127.0.0.1/cgi-bin/greet /tmp/greet-test/load) ) &
load=\$!
sleep 3
apt-get install /tmp/greet-test/upgrade.deb >/tmp/greet-test/$1.upgrade.log 2>&1
sleep 3
touch /tmp/greet-test/load.stop
wait \$load
cat /tmp/greet-test/load.[1-8] >/tmp/greet-test/$1.upgrade
curl -s -o /dev/null -d name=Ann+Smith http://127.0.0.1/cgi-bin/greet
# The old program's processes end once what they hold is done: within a
# request's deadline (60 s), which bounds what one may still be serving (a
# kept Apache connection has been seen to keep one that long), and some.
greet_exes() {
  for p in /proc/[0-9]*; do
    case \$(readlink \$p/exe) in /usr/lib/cgi-bin/greet*) readlink \$p/exe ;; esac
  done
}
i=0; while greet_exes | grep -q deleted && [ \$i -lt 750 ]; do i=\$((i + 1)); sleep 0.1; done
echo \$i >/tmp/greet-test/$1.upgrade.waited
greet_exes >/tmp/greet-test/$1.upgraded
# What any process of the old program's is doing, for a failure.
for p in /proc/[0-9]*; do
  case \$(readlink \$p/exe) in
    *greet*deleted*)
      echo "\${p#/proc/}: \$(cut -d' ' -f3,4 \$p/stat) in \$(cat \$p/wchan) holds \$(for f in \$p/fd/*; do printf '%s->%s ' \${f##*/} \$(readlink \$f); done)" ;;
  esac
done >/tmp/greet-test/$1.upgraded.detail 2>&1
tail -n 20 /var/log/greet.log >/tmp/greet-test/$1.upgrade.greetlog 2>&1
EOF
}

# What route $1 may lose of the answers in $2 (all answered, one in 10,000
# on Apache, whose mod_proxy_fcgi may meet a kept connection as greet
# closes it).
may_lose() {
  case $1 in
    apache2-fastcgi) echo $((($2 + 9999) / 10000)) ;;
    *) echo 0 ;;
  esac
}

# What the upgrade under load lost (a reload: nothing, but what may_lose
# allows); and afterwards no greet process runs the program the upgrade
# replaced.
check_upgrade() {
  local s=$1 answers pages
  [[ $s == *-fastcgi ]] || return 0
  ! said_wrong "$out/$s.upgrade.log" || fail "$s: the upgrade said something went wrong"
  answers=$(wc -l <"$out/$s.upgrade")
  pages=$(grep -c '^200 165$' "$out/$s.upgrade" || :)
  echo "$s: an upgrade under load (8 clients): $pages of $answers answers the page;" \
    "the others: $(grep -v '^200 165$' "$out/$s.upgrade" | sort | uniq -c | xargs)"
  ! grep -q deleted "$out/$s.upgraded" ||
    fail "$s: 75 s after the upgrade greet still runs the replaced program: $(xargs <"$out/$s.upgraded")
$(cat "$out/$s.upgraded.detail")
greet's log:
$(cat "$out/$s.upgrade.greetlog")
the upgrade said:
$(cat "$out/$s.upgrade.log")"
  [ -s "$out/$s.upgraded" ] || fail "$s: no greet process after the upgrade"
  [ $((answers - pages)) -le "$(may_lose "$s" "$answers")" ] ||
    fail "$s: the upgrade under load lost $((answers - pages)) of $answers answers"
  echo "$s: after the upgrade every greet process runs the program installed" \
    "(the old ones gone $(($(cat "$out/$s.upgrade.waited") * 100)) ms after the first look)"
}

# The init script's service under load (the FastCGI routes, after the
# upgrade, as on a system booted with sysvinit): reload and restart while
# 8 clients post, the socket's inode, owner and mode before and after
# each; a killed accepting process and a killed connection process; and the bound reached, with
# GREET_MAX_PROCESSES=2 in /etc/default/greet. greet's log then.
service_commands() {
  [[ $1 == *-fastcgi ]] || return 0
  cat <<EOF
o=/tmp/greet-test/$1
sock() { stat -c '%i %U %G %a' /run/greet.socket 2>/dev/null || echo none; }
for what in reload restart; do
  before=\$(sock)
  ( $(load_commands http://127.0.0.1/cgi-bin/greet /tmp/greet-test/load) ) &
  load=\$!
  sleep 2
  service greet \$what >\$o.\$what.log 2>&1
  sleep 3
  touch /tmp/greet-test/load.stop
  wait \$load
  cat /tmp/greet-test/load.[1-8] >\$o.\$what
  echo "\$before|\$(sock)" >\$o.\$what.socket
done
# The accepting process is the child whose descriptor 2 is its epoll.
children() { tr ' ' '\n' </proc/\$1/task/\$1/children | grep .; }
accepting() { for p in \$(children \$1); do [ "\$(readlink /proc/\$p/fd/2)" != 'anon_inode:[eventpoll]' ] || echo \$p; done; }
s=\$(starter)
a=\$(accepting \$s)
kill -KILL \$a
answer_within >/dev/null
c=\$(children \$s | grep -v -x "\$(accepting \$s)" | tail -n 1)
kill -KILL \$c
echo "\$a \$c" >\$o.killed
sed -i 's/^#GREET_MAX_PROCESSES=.*/GREET_MAX_PROCESSES=2/' /etc/default/greet
service greet restart >/dev/null
( $(load_commands http://127.0.0.1/cgi-bin/greet /tmp/greet-test/load) ) &
load=\$!
i=0; until grep -q 'greet: bound reached' /var/log/greet.log || [ \$i -ge 100 ]; do i=\$((i + 1)); sleep 0.2; done
touch /tmp/greet-test/load.stop
wait \$load
sed -i 's/^GREET_MAX_PROCESSES=2\$/#GREET_MAX_PROCESSES=1024/' /etc/default/greet
service greet restart >/dev/null
cp /var/log/greet.log \$o.log
EOF
}

# What service_commands saw: reload and restart under load lost nothing
# (Apache one in 10,000) and left the socket as it was; the log has the
# keeping shell's line for the starter killed before, each line after its
# time, and greet's own lines: started, each killed process, the bound.
check_init_service() {
  local s=$1 what answers pages before after accepting connection line
  [[ $s == *-fastcgi ]] || return 0
  for what in reload restart; do
    ! said_wrong "$out/$s.$what.log" || fail "$s: service greet $what said something went wrong"
    answers=$(wc -l <"$out/$s.$what")
    pages=$(grep -c '^200 165$' "$out/$s.$what" || :)
    IFS='|' read -r before after <"$out/$s.$what.socket"
    echo "$s: service greet $what under load (8 clients): $pages of $answers answers the page;" \
      "the others: $(grep -v '^200 165$' "$out/$s.$what" | sort | uniq -c | xargs); the socket $before, then $after"
    [ "$before" != none ] && [ "$before" = "$after" ] || fail "$s: service greet $what: the socket was $before, then $after"
    [ "$answers" -gt 0 ] || fail "$s: service greet $what: no answer at all"
    [ $((answers - pages)) -le "$(may_lose "$s" "$answers")" ] || fail "$s: service greet $what under load lost $((answers - pages)) of $answers"
  done
  grep -q ' greet: the starter ended by signal 9; starting greet again$' "$out/$s.log" ||
    fail "$s: /var/log/greet.log has no line for the killed starter: $(tail -n 5 "$out/$s.log")"
  ! grep -v -E '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$out/$s.log" | grep . >/dev/null ||
    fail "$s: a line of /var/log/greet.log without its time: $(grep -v -E '^[0-9]{4}-' "$out/$s.log" | head -n 3)"
  echo "$s: /var/log/greet.log, each line after its time, says the starter was killed and started again"
  read -r accepting connection <"$out/$s.killed"
  for line in 'greet: started' "greet: accepting process $accepting ended by signal 9 (SIGKILL) after" \
    "greet: connection process $connection ended by signal 9 (SIGKILL) after" 'greet: bound reached'; do
    grep -q -F " $line" "$out/$s.log" || fail "$s: no '$line' in /var/log/greet.log: $(tail -n 5 "$out/$s.log")"
  done
  echo "$s: /var/log/greet.log says greet started, which processes a SIGKILL ended, and that the bound was reached"
}

check_answers() {
  local s=$1 status type method
  for method in get post; do
    read -r status type <"$out/$s.$method"
    [ "$(head -c 4 "$out/$s.$method.body")" != $'\x7fELF' ] || fail "$s: $method /cgi-bin/greet sent the program itself"
    [ "$type" != application/octet-stream ] || fail "$s: $method /cgi-bin/greet answered application/octet-stream"
    [ "$status" = 200 ] || fail "$s: $method /cgi-bin/greet: status $status"
    [[ $type == text/html* ]] || fail "$s: $method /cgi-bin/greet: Content-Type $type"
  done
  read -r status type <"$out/$s.post"
  [ "$type" = 'text/html; charset=utf-8' ] || fail "$s: POST /cgi-bin/greet: Content-Type $type, not marked UTF-8"
  expected_page | cmp -s - "$out/$s.post.body" || fail "$s: the page differs: $(od -c "$out/$s.post.body" | head -5)"
  [ "$(stat -c %s "$out/$s.post.body")" = 165 ] || fail "$s: the page is not 165 bytes"
  read -r status type <"$out/$s.form"
  [ "$status" = 200 ] && [[ $type == text/html* ]] || fail "$s: GET /greet/: $status $type"
  cmp -s "$source_dir/www/index.html" "$out/$s.form.body" || fail "$s: GET /greet/ is not the form"
  read -r status type <"$out/$s.redirect"
  [[ $status == 30[1278] ]] && [[ $type == */greet/ ]] || fail "$s: GET /greet: $status $type"
  check_body_answers "$s"
  local long=$(($(bound_of "$s") + 1))
  read -r status <"$out/$s.long"
  [ "$status" = 413 ] || fail "$s: a $long-byte body: status $status, not 413"
  echo "$s: GET and POST /cgi-bin/greet 200 text/html; charset=utf-8, POST the 165-byte page; /greet/ the form;" \
    "/greet redirects; a $long-byte body 413"
  [[ $s == *-fastcgi ]] || return 0
  read -r status <"$out/$s.stopped"
  [ "$status" != 200 ] || fail "$s: with greet stopped, /cgi-bin/greet still answered: not the FastCGI route"
  echo "$s: with greet stopped, no answer ($status): the FastCGI route answered"
  local what ms
  for what in accepting starter; do
    ms=$(cat "$out/$s.killed-$what")
    [ "$ms" != never ] || fail "$s: no page within 30 s of a killed $what process"
    echo "$s: the $what process killed (SIGKILL): the page again after $ms ms"
  done
  [ "$(cat "$out/$s.socket" 2>/dev/null)" = 'www-data www-data 660' ] ||
    fail "$s: /run/greet.socket is $(cat "$out/$s.socket" 2>/dev/null), not www-data's with mode 660"
  echo "$s: /run/greet.socket from /etc/init.d/greet (spawn-fcgi), www-data www-data 660"
  [ "$(cat "$out/$s.status")" = running ] || fail "$s: service greet status: not running"
  [ ! -s "$out/$s.after-stop" ] || fail "$s: left after service greet stop: $(cat "$out/$s.after-stop")"
  read -r status <"$out/$s.restarted"
  [ "$status" = 200 ] && expected_page | cmp -s - "$out/$s.restarted.body" ||
    fail "$s: after service greet stop and start: $status"
  echo "$s: service greet status, stop (no greet process nor socket left) and start again: the page"
}

# Every post of the 0x1A body got the whole page for Ann; a chunked body
# got 411 from Apache (either route), and its page (within the bound) or
# 413 elsewhere.
check_body_answers() {
  local s=$1 i pages=0 chunked
  for i in $(seq 200); do
    expected_page | sed 's/Ann Smith/Ann/' | cmp -s - "$out/$s.0x1a.$i" && pages=$((pages + 1))
  done
  [ "$(grep -c '^200$' "$out/$s.0x1a")" = 200 ] && [ "$pages" = 200 ] ||
    fail "$s: the 0x1A body: $pages of 200 complete pages; statuses $(sort "$out/$s.0x1a" | uniq -c | xargs)"
  chunked=$(xargs <"$out/$s.chunked")
  if [ "${s%-fastcgi}" = apache2 ]; then
    [ "$chunked" = '5 411 4096 411 10485760 411' ] || fail "$s: chunked bodies (size status): $chunked"
  else
    [ "$chunked" = '5 200 4096 200 10485760 413' ] || fail "$s: chunked bodies (size status): $chunked"
  fi
  echo "$s: the 0x1A body 200 of 200 complete pages, 8 at a time; chunked bodies (size status): $chunked"
}

# The route whose HTTPS site the README sets up in a block of its own
# ("# apache2 https", after the route's block): that block as the user,
# then the worked example over HTTP/2 and HTTP/1.1 and the form on port
# 443, and a visitor in chromium there. The snakeoil certificate names the
# host, not 127.0.0.1: curl takes it as it is, chromium by its key.
https_route=apache2

https_commands() {
  [ "$1" = "$https_route" ] || return 0
  cat <<EOF
$(as_user_commands "$1 https") >>/tmp/greet-test/$1.block.log 2>&1 || { cat /tmp/greet-test/$1.block.log; exit 1; }
i=0; until curl -sk -o /dev/null https://127.0.0.1/; do i=\$((i + 1)); [ \$i -lt 100 ]; sleep 0.1; done
o=/tmp/greet-test/$1.https
for v in 2 1.1; do
  curl -sSk --http\$v -o \$o.\$v.body -w '%{http_code} %{http_version} %{content_type}\n' \\
    --data-binary @/tmp/greet-test/example.request https://127.0.0.1/cgi-bin/greet >\$o.\$v
done
curl -sSk --http2 -o \$o.form.body -w '%{http_code} %{http_version}\n' https://127.0.0.1/greet/ >\$o.form
EOF
}

check_https_answers() {
  local s=$1 v status version type
  for v in 2 1.1; do
    read -r status version type <"$out/$s.https.$v"
    [ "$status $version $type" = "200 $v text/html; charset=utf-8" ] ||
      fail "$s https: POST over HTTP/$v: $status $version $type"
    expected_page | cmp -s - "$out/$s.https.$v.body" || fail "$s https: the page over HTTP/$v differs"
  done
  read -r status version <"$out/$s.https.form"
  [ "$status $version" = '200 2' ] && cmp -s "$source_dir/www/index.html" "$out/$s.https.form.body" ||
    fail "$s https: GET /greet/: $status $version, or not the form"
  echo "$s https: the README's block as written; POST over HTTP/2 and HTTP/1.1 the 165-byte page," \
    "text/html; charset=utf-8; /greet/ the form"
}

# The SHA-256 of the root's snakeoil certificate's public key, in base64,
# for chromium's --ignore-certificate-errors-spki-list.
https_spki() {
  openssl x509 -in "$root/etc/ssl/certs/ssl-cert-snakeoil.pem" -pubkey -noout |
    openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64
}

config_check() {
  case $1 in
    lighttpd) echo 'lighttpd -tt -f /etc/lighttpd/lighttpd.conf' ;;
    apache2) echo 'apache2ctl configtest' ;;
    nginx) echo 'nginx -t -q' ;;
  esac
}

# A fresh root from the tarball, set up as an installed system would be,
# with the user and the checkout ~/greet (the package beside it, given one).
fresh_root() {
  refuse_if_mounted "$root"
  rm -rf "$root" && mkdir "$root"
  tar -C "$root" -xf "$1"
  # No service starts on installation, as in an image being built.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  # The host's name resolves (sudo and Apache ask), and apt takes the yes a
  # user would type.
  echo "127.0.1.1 $(hostname)" >>"$root/etc/hosts"
  echo 'APT::Get::Assume-Yes "true";' >"$root/etc/apt/apt.conf.d/90yes"
  mkdir -p "$out"
  cp "$worked_example_request" "$out/example.request"
  in_root "useradd --create-home --shell /bin/bash $user
    printf '%s\n' '$user ALL=(ALL) NOPASSWD: ALL' 'Defaults env_keep += DEBIAN_FRONTEND' >/etc/sudoers.d/$user
    chmod 440 /etc/sudoers.d/$user"
  if [ -n "${2:-}" ]; then
    mkdir "$root$home/greet" && cp "$2" "$root$home/"
  else
    package_copy_checkout "$source_dir" "$root$home/greet"
  fi
  in_root "chown -R $user:$user $home"
}

# The README's build block as the user, in a fresh root of its own: the
# package, built without root, and no file of root's left in the user's home.
build_in_root() {
  fresh_root "$1"
  printf 'build, as the README says:\n%s\n' "$(readme_block build)"
  in_root -n "$(as_user_commands build)" >"$work/build-in-root.log" 2>&1 ||
    { tail -n 40 "$work/build-in-root.log"; fail "the README's build block"; }
  local debs=("$root$home"/greet_*.deb) owned
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "the README's build block wrote no ../greet_*.deb"
  owned=$(find "$root$home" ! -user "$(stat -c %u "$root$home")")
  [ -z "$owned" ] || fail "the build left files of another owner in the user's home: $owned"
  mkdir -p "$work/clean" && cp "${debs[0]}" "$work/clean/"
  echo "build: $(basename "${debs[0]}") built as $user, every file in $home $user's"
}

# The README's block for server $1 run as written (for nginx, then its
# block for fcgiwrap without systemd, which the root runs without): in the
# root the build left (tarball $2 empty) or in a fresh one with the package
# $3. The server is asked, and visited in chromium from the host inside the
# root's network; then the README's removal.
one_server() {
  local s=$1 tarball=$2 deb=$3 ns pid status=0 https_status=0 i
  failing_server=${s%-fastcgi}
  [ -z "$tarball" ] || fresh_root "$tarball" "$deb"
  printf '%s: as the README says:\n%s\n' "$s" "$(readme_block "$s")"
  cp "$work/upgrade.deb" "$out/upgrade.deb"
  (
    in_root_exec=1
    in_root -n "$(as_user_commands "$s") >/tmp/greet-test/$s.block.log 2>&1 ||
        { cat /tmp/greet-test/$s.block.log; exit 1; }
      $([ "$s" != nginx ] || echo "$(as_user_commands 'without systemd') >>/tmp/greet-test/$s.block.log 2>&1 ||
        { cat /tmp/greet-test/$s.block.log; exit 1; }")
      $([[ $s != *-fastcgi ]] ||
        echo "$(as_user_commands 'start greet') >>/tmp/greet-test/$s.block.log 2>&1 ||
        { cat /tmp/greet-test/$s.block.log; exit 1; }")
      $(wait_for_port_80)
      $(ask_commands "$s")
      $(https_commands "$s")
      $(upgrade_commands "$s")
      $(service_commands "$s")
      touch /tmp/greet-test/ready
      i=0; until [ -e /tmp/greet-test/visited ]; do i=\$((i + 1)); [ \$i -lt 1800 ]; sleep 0.1; done"
  ) >"$work/$s.log" 2>&1 &
  pid=$!
  until [ -e "$out/ready" ]; do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" || true; cat "$work/$s.log"; fail "$s: installing, enabling, starting or asking failed"; }
    sleep 0.2
  done
  cp "$out/$s.block.log" "$work/"
  ! said_wrong "$out/$s.block.log" || fail "$s: the README's block said something went wrong"
  check_answers "$s"
  [ "$s" != "$https_route" ] || check_https_answers "$s"
  check_upgrade "$s"
  check_init_service "$s"
  # The root's network is unshare's; the browser joins it from the host.
  ns=/proc/$pid/ns/net
  GREET_BROWSER_URL=http://127.0.0.1 GREET_SCREENSHOT_DIR=$work/screenshots \
    nsenter --net="$ns" node "$source_dir/tests/integration/browser.test.mjs" "clean-$s" \
    >"$work/$s.browser.log" 2>&1 || status=$?
  if [ "$s" = "$https_route" ]; then
    GREET_BROWSER_URL=https://127.0.0.1 GREET_BROWSER_SPKI=$(https_spki) GREET_SCREENSHOT_DIR=$work/screenshots \
      nsenter --net="$ns" node "$source_dir/tests/integration/browser.test.mjs" "clean-$s-https" \
      >"$work/$s.https.browser.log" 2>&1 || https_status=$?
  fi
  # While the root still runs: what greet's processes were doing.
  [ "$status" -eq 0 ] && [ "$https_status" -eq 0 ] || show_greet_processes
  touch "$out/visited"
  wait "$pid" || { cat "$work/$s.log"; fail "$s: the root's shell failed"; }
  [ "$status" -eq 0 ] || { cat "$work/$s.browser.log"; fail "$s: the visitor in chromium"; }
  echo "$s: in chromium the heading reads as typed, as UTF-8 ($work/screenshots/greeting-clean-$s.png)"
  if [ "$s" = "$https_route" ]; then
    [ "$https_status" -eq 0 ] || { cat "$work/$s.https.browser.log"; fail "$s https: the visitor in chromium"; }
    echo "$s https: in chromium the heading reads as typed, as UTF-8, over HTTP/2" \
      "($work/screenshots/greeting-clean-$s-https.png)"
  fi
  rm -f "$out/ready" "$out/visited"

  in_root -n "$(as_user_commands remove)" >"$work/$s.remove.log" 2>&1 ||
    { cat "$work/$s.remove.log"; fail "$s: the README's removal"; }
  ! said_wrong "$work/$s.remove.log" || fail "$s: the removal said something went wrong"
  local left
  left=$(cd "$root" && find etc usr -name '*greet*' && find etc/lighttpd etc/apache2 etc/nginx -xtype l 2>/dev/null &&
    grep -rIl greet etc 2>/dev/null || true)
  [ -z "$left" ] || fail "$s: left after the removal: $left"
  in_root -n "$(config_check "${s%-fastcgi}")
    $(start_commands "$s")" >"$work/$s.after-removal.log" 2>&1 ||
    { cat "$work/$s.after-removal.log"; fail "$s: after the removal, the check or the start failed"; }
  echo "$s: the removal leaves nothing of greet, and the server's check passes and it starts"
}

clean_system() {
  [ -n "$source_dir" ] || fail "system: SOURCE missing"
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the clean-system test needs root (debootstrap, chroot, namespaces)"
    exit 77
  fi
  local tarball started s
  started=$SECONDS
  tarball=$(make_root_tarball)
  echo "root tarball: $tarball ($((SECONDS - started)) s)"
  trap 'refuse_if_mounted "$root" && rm -rf "$root"' EXIT
  rm -rf "$work/screenshots" "$work/clean"
  # lighttpd in the root the build left, the README's road end to end (its
  # removal takes the build's packages too); the others in fresh roots.
  build_in_root "$tarball"
  package_later_version "$(echo "$work"/clean/greet_*.deb)" "$work/upgrade.deb"
  # GREET_DEBIAN_ROUTES: the routes to run (all, unset), to run one alone.
  local routes=" ${GREET_DEBIAN_ROUTES:-lighttpd apache2 nginx lighttpd-fastcgi apache2-fastcgi nginx-fastcgi} "
  [[ $routes != *" lighttpd "* ]] || one_server lighttpd '' ''
  for s in apache2 nginx lighttpd-fastcgi apache2-fastcgi nginx-fastcgi; do
    [[ $routes == *" $s "* ]] || continue
    one_server "$s" "$tarball" "$(echo "$work"/clean/greet_*.deb)"
  done
  echo "clean-system test: $((SECONDS - started)) s"
}

# The whole run is one line that ends in exit: bash reads a script as it
# runs it, and so an edit to this file cannot reach a run under way.
main() {
  case $step in
    package) build_package ;;
    lintian) run_lintian ;;
    system) clean_system ;;
    *) fail "unknown step $step" ;;
  esac
}

main "$@"; exit
