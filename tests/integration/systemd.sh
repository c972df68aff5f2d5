#!/usr/bin/env bash
# The Debian package on a booted bookworm system, with systemd as init, as
# most Debian servers run it. Two steps, each a ctest test:
#   systemd.sh image WORK SOURCE         the system's disk, kernel and initrd
#       (debootstrap, then the kernel and initrd the system installed),
#       cached under WORK/cache by the mirror, the package lists and the week
#   systemd.sh route WORK SOURCE DEB_DIR ROUTE   one fresh system for
#       ROUTE (lighttpd, apache2, nginx or the same with -fastcgi), booted
#       under qemu, where a user with sudo runs the README's block for ROUTE
#       word for word over ssh, with the package that the package test left
#       in DEB_DIR beside the checkout, on the image the image step made;
#       the host asks the server through a port forwarded to its loopback;
#       then a reboot and the same questions, then the README's removal.
# qemu emulates the machine (TCG; GREET_QEMU_ACCEL=kvm where KVM works). The
# guest's network is qemu's user network with restrict=on: it reaches
# nothing outside, and the host reaches it only on the forwarded ports.
# Every guest boots from the cached disk with snapshot=on, so the disk stays
# as it was built and each route starts from the same fresh system.
# To run a part alone: GREET_SYSTEMD_CHECKS, the names of the checks to run
# after the route's block (answers https switch processes service journal
# bound stop upgrade reboot remove; unset, all of them), and
# GREET_SYSTEMD_DROPIN, the text of a drop-in for greet.service put in
# place before the block runs (e.g. '[Service]\nType=exec' for a greet
# that does not notify systemd).
set -euo pipefail

usage="usage: systemd.sh image|route WORK SOURCE [DEB_DIR ROUTE]"
step=${1:?$usage}
work=${2:?$usage}
source_dir=${3:?$usage}
mkdir -p "$work"
work=$(cd "$work" && pwd)
source_dir=$(cd "$source_dir" && pwd)
PATH=$PATH:/usr/sbin:/sbin

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

. "$source_dir/tests/integration/readme_blocks.sh"
. "$source_dir/tests/support/package.sh"

# The servers' packages, downloaded into the system's apt cache (not
# installed) for the README's blocks to install without a network; one
# server at a time, as the README installs them. spawn-fcgi comes along
# as the package's dependency; the HTTPS blocks install the last two.
servers=(lighttpd apache2 'nginx fcgiwrap' spawn-fcgi 'lighttpd-mod-openssl ssl-cert')
# What the system has installed: systemd as init, its login manager (for
# the user's sessions over ssh), the kernel, sshd, sudo and curl.
image_packages=systemd,systemd-sysv,udev,dbus,libpam-systemd,linux-image-amd64,openssh-server,sudo,curl,procps
user=ann
home=/home/$user

# ---- the image.

# Runs a shell script in the tree $1 as root, with /proc, /sys, /dev and
# /run mounted in a mount namespace of its own (gone with it).
in_tree() {
  unshare --mount --pid --fork --kill-child /bin/sh -ec '
    tree=$1; shift
    mount --rbind /dev "$tree/dev"
    mount -t proc proc "$tree/proc"
    mount -t sysfs sysfs "$tree/sys"
    mount -t tmpfs -o mode=755 tmpfs "$tree/run"
    mkdir "$tree/run/lock"
    exec chroot "$tree" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 /bin/sh -ec "$@"
  ' in_tree "$@"
}

# The system as installed: the user with sudo and an ssh key, a wired
# network by DHCP, the root on the first virtio disk, and no timer that
# would take apt's lock while a block runs (they would reach for the
# network, which the guest has not).
set_up_tree() {
  local tree=$1
  in_tree "$tree" "apt-get -o DPkg::Lock::Timeout=600 -qq update
    for s in $(printf "'%s' " "${servers[@]}"); do
      apt-get -o DPkg::Lock::Timeout=600 -qq -y --download-only install \$s
    done
    useradd --create-home --shell /bin/bash $user
    printf '%s\n' '$user ALL=(ALL) NOPASSWD: ALL' 'Defaults env_keep += DEBIAN_FRONTEND' >/etc/sudoers.d/$user
    chmod 440 /etc/sudoers.d/$user
    systemctl enable systemd-networkd.service
    systemctl mask apt-daily.timer apt-daily-upgrade.timer man-db.timer e2scrub_all.timer fstrim.timer"
  echo bookworm >"$tree/etc/hostname"
  printf '127.0.0.1 localhost\n127.0.1.1 bookworm\n' >"$tree/etc/hosts"
  echo '/dev/vda / ext4 defaults 0 1' >"$tree/etc/fstab"
  printf '[Match]\nName=en* eth*\n\n[Network]\nDHCP=yes\n' >"$tree/etc/systemd/network/20-wired.network"
  echo 'APT::Get::Assume-Yes "true";' >"$tree/etc/apt/apt.conf.d/90yes"
  mkdir -p "$tree$home/.ssh"
  cp "$2.pub" "$tree$home/.ssh/authorized_keys"
  in_tree "$tree" "chown -R $user:$user $home/.ssh && chmod 700 $home/.ssh"
  # A fresh machine ID at each system's first boot.
  : >"$tree/etc/machine-id"
}

# The image's folder: root.img (ext4), vmlinuz, initrd.img and the user's
# ssh key. Built once a week, or when the mirror or the lists change.
make_image() {
  local mirror key dir fresh
  mirror=$(bookworm_mirror)
  key=$(printf '%s\n' "$mirror" "$image_packages" "${servers[*]}" "$(declare -f set_up_tree)" "$(date +%G-%V)" |
    sha256sum | cut -c1-16)
  dir=$work/cache/bookworm-systemd-$key
  if [ -f "$dir/root.img" ]; then
    echo "$dir"
    return
  fi
  rm -rf "$work/cache" && mkdir -p "$work/cache"
  fresh=$work/cache/tree
  echo "debootstrap --variant=minbase --include=$image_packages bookworm from $mirror" >&2
  debootstrap --variant=minbase --include="$image_packages" bookworm "$fresh" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap"; }
  mkdir -p "$dir.part"
  ssh-keygen -q -t ed25519 -N '' -C greet-test -f "$dir.part/key"
  set_up_tree "$fresh" "$dir.part/key" >"$work/set-up.log" 2>&1 ||
    { tail -n 20 "$work/set-up.log" >&2; fail "setting the system up"; }
  cp "$fresh"/boot/vmlinuz-* "$dir.part/vmlinuz"
  cp "$fresh"/boot/initrd.img-* "$dir.part/initrd.img"
  mkfs.ext4 -q -F -L bookworm-root -d "$fresh" "$dir.part/root.img" 4G >&2 ||
    fail "mkfs.ext4 -d"
  rm -rf "$fresh"
  mv "$dir.part" "$dir"
  echo "$dir"
}

build_image() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the booted-system test needs root (debootstrap, chroot)"
    exit 77
  fi
  local started=$SECONDS dir
  dir=$(make_image)
  # The routes boot this one, even should the week turn meanwhile.
  echo "$dir" >"$work/image"
  echo "image: $dir ($((SECONDS - started)) s)"
  ls -l "$dir"
}

# ---- one route on a booted system.

# kvm where /dev/kvm works. qemu's own emulation keeps its translated code
# in a cache of 1 GiB by default; a quarter of that does for these guests,
# and six of them side by side then take about 8 GiB.
accel=${GREET_QEMU_ACCEL:-tcg}
[ "$accel" != tcg ] || accel=tcg,tb-size=256

# A port on the host's loopback that nothing listens on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    [ -n "$(ss -Htln "sport = :$p")" ] || { echo "$p"; return; }
  done
}

# Boots the system, and waits until the user can log in over ssh. A port
# taken meanwhile by another program makes qemu end at once: then again on
# other ports.
#
# Under emulation a guest's kernel now and then stops early in its boot,
# spinning, its console still (seen once in some ten runs, 0.9 s into the
# kernel's log): one whose console has not grown for 180 s before it
# answers is ended and booted again, twice at most. Its disk is a
# snapshot, so nothing of it is lost.
guest_boot() {
  local boots
  for boots in 1 2 3; do
    for _ in 1 2 3 4 5; do
      guest_start
      sleep 2
      kill -0 "$qemu_pid" 2>/dev/null || ! grep -q 'Could not set up host forwarding' "$run/qemu.log" || continue
      break
    done
    guest_wait_up "" 180 && return
    echo "$route: the guest's console stood still for 180 s before it answered (boot $boots): booting it again" >&2
    tail -n 3 "$run/console.log" >&2
    kill "$qemu_pid" 2>/dev/null || :
    wait "$qemu_pid" 2>/dev/null || :
  done
  fail "the guest's boot stood still three times"
}

guest_start() {
  ssh_port=$(free_port)
  http_port=$(free_port)
  while [ "$http_port" = "$ssh_port" ]; do http_port=$(free_port); done
  https_port=$(free_port)
  while [ "$https_port" = "$ssh_port" ] || [ "$https_port" = "$http_port" ]; do https_port=$(free_port); done
  base_url=http://127.0.0.1:$http_port
  qemu-system-x86_64 -machine q35 -accel "$accel" -cpu max -smp 2 -m 1024 \
    -nodefaults -display none -serial "file:$run/console.log" \
    -drive "file=$image/root.img,format=raw,if=virtio,snapshot=on" \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" -append 'root=/dev/vda rw console=ttyS0' \
    -netdev "user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:$ssh_port-:22,hostfwd=tcp:127.0.0.1:$http_port-:80,hostfwd=tcp:127.0.0.1:$https_port-:443" \
    -device virtio-net-pci,netdev=net0 </dev/null >"$run/qemu.log" 2>&1 &
  qemu_pid=$!
}

# Waits until the guest answers over ssh (with a boot ID other than $1).
# With $2, returns 1 once the console has not grown for $2 seconds.
guest_wait_up() {
  local id size=-1 now since=$SECONDS
  for _ in $(seq 600); do
    kill -0 "$qemu_pid" 2>/dev/null || { cat "$run/qemu.log"; tail -n 20 "$run/console.log"; fail "qemu ended"; }
    if id=$(ssh "${ssh_options[@]}" -o ConnectTimeout=2 -p "$ssh_port" "$user@127.0.0.1" \
      'systemctl is-system-running --wait >/dev/null; cat /proc/sys/kernel/random/boot_id' 2>/dev/null </dev/null) &&
      [ "$id" != "${1:-}" ]; then
      boot_id=$id
      return 0
    fi
    if [ -n "${2:-}" ]; then
      now=$(stat -c %s "$run/console.log" 2>/dev/null || echo 0)
      if [ "$now" != "$size" ]; then
        size=$now
        since=$SECONDS
      elif [ $((SECONDS - since)) -ge "$2" ]; then
        return 1
      fi
    fi
    sleep 1
  done
  tail -n 20 "$run/console.log"
  fail "the guest did not come up"
}

# Waits in the guest, as long as a request's deadline (60 s) and some,
# until greet.service has no old process left: with upgraded, one running
# the program an upgrade replaced; with reloaded, one but the main process
# started before the reload (the uptime in /tmp/greet-reloaded-at). False
# when one is left.
guest_wait_old_gone() {
  guest "sudo sh -s $1" <<'EOF'
kind=$1 at=$(cut -d. -f1 /tmp/greet-reloaded-at 2>/dev/null) hz=$(getconf CLK_TCK)
main=$(systemctl show -P MainPID greet.service)
old() {
  case $kind in
  upgraded) case $(readlink /proc/$1/exe) in *deleted*) return 0 ;; esac ;;
  reloaded)
    t=$(cut -d' ' -f22 /proc/$1/stat 2>/dev/null) &&
      [ "$1" != "$main" ] && [ -n "$t" ] && [ $((t / hz)) -lt "$at" ] && return 0 ;;
  esac
  return 1
}
i=0
while [ $i -lt 750 ]; do
  left=0
  for p in $(cat /sys/fs/cgroup/system.slice/greet.service/cgroup.procs); do
    old "$p" && left=1
  done
  [ $left = 0 ] && exit 0
  i=$((i + 1))
  sleep 0.1
done
exit 1
EOF
}

# Runs a command in the guest as the user, over ssh.
guest() {
  ssh "${ssh_options[@]}" -p "$ssh_port" "$user@127.0.0.1" "$@"
}

# The README's block $1 as the user runs it at a terminal, in ~/greet; its
# output in $run/NAME.log, which may not say anything went wrong.
run_block() {
  local file=${1// /-}
  readme_block "$1" >"$run/$file.sh"
  [ -s "$run/$file.sh" ] || fail "the README has no shell block beginning with '# $1'"
  guest "cat >/tmp/$file.sh" <"$run/$file.sh"
  guest "cd ~/greet && DEBIAN_FRONTEND=noninteractive bash -e /tmp/$file.sh" </dev/null >"$run/$file.log" 2>&1 ||
    { cat "$run/$file.log"; fail "$route: the README's block '$1'"; }
  ! said_wrong "$run/$file.log" || fail "$route: the README's block '$1' said something went wrong"
  echo "$route: the README's block '$1' as written, and it said nothing wrong"
}

# Waits until the server answers on the forwarded port: a service's
# restart returns once the server is started, not once it listens.
wait_for_server() {
  for _ in $(seq 300); do
    [ "$(curl -s -m 5 -o /dev/null -w '%{http_code}' "$base_url/" || :)" = 000 ] || return 0
    sleep 0.2
  done
  fail "$route ($1): nothing answers on $base_url/"
}

# The body's bound of the route.
bound() {
  case $route in
    *-fastcgi) echo 65536 ;;
    *) echo 4096 ;;
  esac
}

# Posts file $1 (with curl's options after it); prints the status and the
# Content-Type, the body in $run/body.
post() {
  local file=$1
  shift
  curl -sS -m 30 -o "$run/body" -w '%{http_code} %{content_type}\n' "$@" --data-binary "@$file" "$base_url/cgi-bin/greet" || :
}

# What a visitor and a client get, through the forwarded port: the worked
# example's page, the form, the redirect to it (to the host and port the
# visitor used), a body at the bound and one past it, and a UTF-8 name
# posted as text/plain, as the form posts it; then the visitor in chromium.
check_answers() {
  local phase=$1 answer n
  wait_for_server "$phase"
  answer=$(post "$worked_example_request")
  [ "$answer" = '200 text/html; charset=utf-8' ] || fail "$route ($phase): the worked example: $answer"
  sed 1,2d "$worked_example_response" | cmp -s - "$run/body" || fail "$route ($phase): the page differs: $(head -c 300 "$run/body")"
  answer=$(curl -sS -m 30 -o "$run/body" -w '%{http_code} %{content_type}' "$base_url/greet/")
  [[ $answer == '200 text/html'* ]] && cmp -s "$source_dir/www/index.html" "$run/body" ||
    fail "$route ($phase): GET /greet/: $answer, not the form"
  answer=$(curl -sS -m 30 -o /dev/null -w '%{http_code} %{redirect_url}' "$base_url/greet")
  [[ $answer == 30[1278]" $base_url/greet/" ]] || fail "$route ($phase): GET /greet: $answer, not a redirect to $base_url/greet/"
  n=$(bound)
  { printf name=; head -c $((n - 5)) /dev/zero | tr '\0' a; } >"$run/at-bound"
  { printf name=; head -c $((n - 4)) /dev/zero | tr '\0' a; } >"$run/past-bound"
  answer=$(post "$run/at-bound")
  [[ $answer == '200 '* ]] && grep -q '^<H1>Hello, aaaa' "$run/body" || fail "$route ($phase): a $n-byte body: $answer"
  answer=$(post "$run/past-bound")
  [[ $answer == '413 '* ]] || fail "$route ($phase): a $((n + 1))-byte body: $answer, not 413"
  printf "name=Zo\xc3\xab O'Brien\r\n" >"$run/utf-8"
  answer=$(post "$run/utf-8" -H 'Content-Type: text/plain')
  [ "$answer" = '200 text/html; charset=utf-8' ] && grep -q "^<H1>Hello, Zo"$'\xc3\xab'" O&#39;Brien" "$run/body" ||
    fail "$route ($phase): a UTF-8 name as text/plain: $answer $(grep H1 "$run/body" | head -1)"
  echo "$route ($phase): the worked example's page, the form, GET /greet to $base_url/greet/," \
    "$n bytes answered and $((n + 1)) 413, a UTF-8 name as text/plain"
  [ "${2:-}" != no-browser ] || return 0
  GREET_BROWSER_URL=$base_url GREET_SCREENSHOT_DIR=$work/screenshots \
    node "$source_dir/tests/integration/browser.test.mjs" "systemd-$route-$phase" >"$run/browser-$phase.log" 2>&1 ||
    { cat "$run/browser-$phase.log"; fail "$route ($phase): the visitor in chromium"; }
  echo "$route ($phase): in chromium the heading reads as typed ($work/screenshots/greeting-systemd-$route-$phase.png)"
}

# The socket unit enabled and listening, on a socket only www-data may use,
# in a /run of mode 755; greet.service not started until the first request.
check_socket() {
  local phase=$1 state
  state=$(guest 'systemctl is-enabled greet.socket; systemctl is-active greet.socket greet.service;
    stat -c "%U %G %a %F" /run/greet.socket; stat -c %a /run' </dev/null | xargs) || :
  [ "$state" = 'enabled active inactive www-data www-data 660 socket 755' ] ||
    fail "$route ($phase): greet.socket and greet.service: $state"
  echo "$route ($phase): greet.socket enabled and listening on /run/greet.socket (www-data www-data 660), greet.service not started"
}

# Each greet process: its pid, parent, user, Seccomp and NoNewPrivs.
# (As root: greet's processes are other users', and the unit hides them.)
greet_processes() {
  guest 'sudo sh -s' <<'EOF'
for p in /proc/[0-9]*; do
  case $(readlink $p/exe 2>/dev/null) in /usr/lib/cgi-bin/greet*) ;; *) continue ;; esac
  echo "${p#/proc/} $(ps -o ppid=,user= -p ${p#/proc/} | xargs)" \
    "$(grep -E '^(Seccomp|NoNewPrivs):' $p/status | tr '\t\n' '  ')"
done
EOF
}

# Waits up to $1 s for the page; prints how long it took, in milliseconds.
answer_within() {
  local started=$SECONDS t
  t=$(date +%s%N)
  while [ $((SECONDS - started)) -le "$1" ]; do
    if [ "$(post "$worked_example_request" 2>/dev/null)" = '200 text/html; charset=utf-8' ] &&
      sed 1,2d "$worked_example_response" | cmp -s - "$run/body"; then
      echo $((($(date +%s%N) - t) / 1000000))
      return
    fi
    sleep 0.2
  done
  return 1
}

# The starter, the process systemd started: greet.service's main process.
starter() {
  guest 'systemctl show -P MainPID greet.service' </dev/null
}

# greet's processes (FastCGI routes) as the kernel sees them: none root's,
# none that may gain privileges, each under a seccomp filter. Once
# installed, a killed accepting process (the starter's first child), then
# a killed starter, after which greet answers again.
check_greet_processes() {
  local phase=$1 main accepting took
  [[ $route == *-fastcgi ]] || return 0
  [ "$(guest 'systemctl is-active greet.service' </dev/null)" = active ] ||
    fail "$route ($phase): the first request did not start greet.service"
  greet_processes >"$run/processes-$phase"
  echo "$route ($phase): greet's processes (pid, parent, user, Seccomp, NoNewPrivs):"
  sed 's/^/  /' "$run/processes-$phase"
  [ -s "$run/processes-$phase" ] || fail "$route ($phase): no greet process"
  ! grep -v 'NoNewPrivs: 1' "$run/processes-$phase" >/dev/null || fail "$route ($phase): a greet process may gain privileges"
  ! grep -E '^[0-9]+ [0-9]+ root ' "$run/processes-$phase" >/dev/null || fail "$route ($phase): a greet process of root's"
  # Under the unit systemd's filter holds every process, and the user is
  # the service's dynamic one (61184 to 65519; the image has no name for
  # it, libnss-systemd being only recommended).
  ! grep -v 'Seccomp: 2' "$run/processes-$phase" >/dev/null || fail "$route ($phase): a greet process without a filter"
  ! awk '!(($3 >= 61184 && $3 <= 65519) || $3 == "greet")' "$run/processes-$phase" | grep . >/dev/null ||
    fail "$route ($phase): a greet process not of greet.service's dynamic user"
  [ "$phase" = installed ] || return 0
  main=$(starter)
  accepting=$(accepting_of "$main")
  [ -n "$main" ] && [ -n "$accepting" ] || fail "$route: no starter or accepting process among greet's"
  guest "sudo kill -KILL $accepting" </dev/null
  took=$(answer_within 30) || fail "$route: greet did not answer within 30 s of a killed accepting process"
  echo "$route: the accepting process killed (SIGKILL): the page again after $took ms"
  main=$(starter)
  [ -n "$main" ] || fail "$route: no starter"
  guest "sudo kill -KILL $main" </dev/null
  took=$(answer_within 30) || fail "$route: greet did not answer within 30 s of a killed starter;" \
    "greet's processes: $(greet_processes | xargs); the server's log ends:
$(guest 'sudo tail -n 20 /var/log/lighttpd/error.log /var/log/nginx/error.log /var/log/apache2/error.log 2>/dev/null' </dev/null)"
  echo "$route: the starter killed (SIGKILL): the page again after $took ms"
  if guest 'systemctl is-failed --quiet greet.service' </dev/null; then
    fail "$route: greet.service failed"
  fi
}

# `service greet stop`: no answer, no greet process, no socket; `service
# greet start`: the page again.
check_stop() {
  local answer left
  [[ $route == *-fastcgi ]] || return 0
  guest 'sudo service greet stop' </dev/null
  answer=$(post "$worked_example_request" || :)
  left=$(greet_processes; guest 'ls /run/greet.socket 2>/dev/null; systemctl is-active greet.socket' </dev/null || :)
  [[ $answer != 200* ]] || fail "$route: greet answered after service greet stop"
  [ "$left" = inactive ] || fail "$route: left after service greet stop: $left"
  guest 'sudo service greet start' </dev/null
  answer_within 10 >/dev/null || fail "$route: no page after service greet start"
  echo "$route: service greet stop: no answer (${answer%% *}), no greet process, no socket;" \
    "service greet start: the page again"
}

# The load of an upgrade: 8 clients on the host (load_commands).
load_start() {
  bash -c "$(load_commands "$base_url/cgi-bin/greet" "$run/load")" &
  load_pid=$!
}

load_stop() {
  touch "$run/load.stop"
  wait "$load_pid"
}

# An upgrade under load (the FastCGI routes): a package of a later version,
# the same files, installed while 8 clients post the worked example. Every
# answer counted (the page is 165 bytes). The socket keeps listening, so no
# connection to it fails (the server's error log says when one does): what
# may be lost is what the old program was answering when it was ended, one
# request a client at most. Afterwards every greet process runs the
# program now installed, none the one the upgrade replaced.
check_upgrade() {
  [[ $route == *-fastcgi ]] || return 0
  local deb=$1 answers pages old refused sizes logs='/var/log/nginx/error.log /var/log/apache2/error.log /var/log/lighttpd/error.log'
  package_later_version "$deb" "$run/upgrade.deb"
  sizes=$(guest "for f in $logs; do sudo stat -c %s \$f 2>/dev/null || echo 0; done" </dev/null | xargs)
  guest 'cat >/tmp/greet-upgrade.deb' <"$run/upgrade.deb"
  load_start
  sleep 5
  guest 'sudo DEBIAN_FRONTEND=noninteractive apt-get install /tmp/greet-upgrade.deb' </dev/null \
    >"$run/upgrade.log" 2>&1 || { load_stop; cat "$run/upgrade.log"; fail "$route: the upgrade"; }
  sleep 5
  load_stop
  ! said_wrong "$run/upgrade.log" || fail "$route: the upgrade said something went wrong"
  answers=$(cat "$run"/load.[1-8] | wc -l)
  pages=$(cat "$run"/load.[1-8] | grep -c '^200 165$' || :)
  echo "$route: an upgrade under load (8 clients): $pages of $answers answers the page;" \
    "the others: $(cat "$run"/load.[1-8] | grep -v '^200 165$' | sort | uniq -c | xargs)"
  wait_for_server upgraded
  answer_within 10 >/dev/null || fail "$route: no page after the upgrade"
  # The old program's processes end once what they hold is done.
  guest_wait_old_gone upgraded >/dev/null || :
  old=$(greet_processes | grep . | while read -r pid _; do
    guest "sudo readlink /proc/$pid/exe" </dev/null; done | grep -v '^/usr/lib/cgi-bin/greet$' || :)
  [ -z "$old" ] || fail "$route: 75 s after the upgrade greet runs $old"
  [ $((answers - pages)) -le 8 ] || fail "$route: the upgrade under load lost $((answers - pages)) of $answers answers"
  refused=$(guest "set -- $sizes; for f in $logs; do sudo tail -c +\$((\$1 + 1)) \$f 2>/dev/null; shift; done" </dev/null |
    grep -E 'connect\(\) to unix:/run/greet.socket failed|AH02454|establishing connection failed' || :)
  [ -z "$refused" ] || fail "$route: during the upgrade the socket refused connections: $refused"
  echo "$route: after the upgrade every greet process runs the program installed"
}

# After the removal: nothing named greet anywhere on the system (/run
# included), no unit of greet's known to systemd, and the server still
# passes its check, starts and answers.
check_removed() {
  local left server=${route%-fastcgi} check
  # (list-unit-files ends with 1 when it lists nothing.)
  left=$(guest "sudo find / \\( -path /proc -o -path /sys -o -path $home \\) -prune -o -name '*greet*' -print;
    systemctl list-units --all --no-legend 'greet*'; systemctl list-unit-files --no-legend 'greet*' || :" </dev/null 2>&1)
  [ -z "$left" ] || fail "$route: left after the removal: $left"
  case $server in
    lighttpd) check='sudo lighttpd -tt -f /etc/lighttpd/lighttpd.conf' ;;
    apache2) check='sudo apache2ctl configtest' ;;
    nginx) check='sudo nginx -t -q' ;;
  esac
  guest "$check && sudo service $server restart && systemctl is-active --quiet $server" </dev/null \
    >"$run/after-removal.log" 2>&1 || { cat "$run/after-removal.log"; fail "$route: $server after the removal"; }
  wait_for_server removed
  [[ $(curl -sS -m 30 -o /dev/null -w '%{http_code}' "$base_url/") == 200 ]] || fail "$route: $server does not answer after the removal"
  echo "$route: the removal leaves nothing named greet (/run included) and no unit; $server passes its check, starts and answers"
}

# Whether check $1 is to run (GREET_SYSTEMD_CHECKS names them; unset, all).
want() {
  [ -z "${GREET_SYSTEMD_CHECKS:-}" ] || [[ " $GREET_SYSTEMD_CHECKS " == *" $1 "* ]]
}

# The README's HTTPS block for the route's server (the CGI guests), then
# the worked example over HTTP/2 and HTTP/1.1 on the forwarded port 443
# (the snakeoil certificate names the guest, not 127.0.0.1: -k).
check_https() {
  local server=$1 v answer
  run_block "$server https"
  # (The server's restart returns before it listens.)
  for _ in $(seq 150); do
    [ "$(curl -sk -m 5 -o /dev/null -w '%{http_code}' "https://127.0.0.1:$https_port/" || :)" = 000 ] || break
    sleep 0.2
  done
  for v in 2 1.1; do
    answer=$(curl -sSk --http"$v" -m 30 -o "$run/body" -w '%{http_code} %{http_version} %{content_type}' \
      --data-binary "@$worked_example_request" "https://127.0.0.1:$https_port/cgi-bin/greet" || :)
    [ "$answer" = "200 $v text/html; charset=utf-8" ] && sed 1,2d "$worked_example_response" | cmp -s - "$run/body" ||
      fail "$route https: the worked example over HTTP/$v: $answer"
  done
  echo "$route https: the worked example's page over HTTP/2 and HTTP/1.1"
}

# The README's route switch on a CGI guest, both ways, each checked by
# what the other route would answer differently: the body's bound, and
# greet.service started by the FastCGI route's first request.
check_switch() {
  local server=$1
  run_block 'switch to FastCGI'
  route=$server-fastcgi
  check_answers switched no-browser
  [ "$(guest 'systemctl is-active greet.service' </dev/null)" = active ] ||
    fail "$route: after the switch to FastCGI greet.service did not start"
  run_block 'switch to CGI'
  route=$server
  check_answers switched-back no-browser
}

# The socket's inode, owner, group and mode.
socket_identity() {
  guest 'stat -c "%i %U %G %a" /run/greet.socket' </dev/null 2>/dev/null || echo none
}

# The sizes of the servers' error logs, and what was added to them since
# (set by server_log_sizes) that says a connection to greet's socket was
# refused or failed.
server_logs='/var/log/nginx/error.log /var/log/apache2/error.log /var/log/lighttpd/error.log'
server_log_sizes() {
  guest "for f in $server_logs; do sudo stat -c %s \$f 2>/dev/null || echo 0; done" </dev/null | xargs
}
server_log_refusals() {
  guest "set -- $1; for f in $server_logs; do sudo tail -c +\$((\$1 + 1)) \$f 2>/dev/null; shift; done" </dev/null |
    grep -E 'connect\(\) to unix:/run/greet.socket failed|AH02454|AH01079|establishing connection failed|Permission denied' || :
}

# What a route may lose of the answers in $1 (all answered, one in 10,000
# on Apache, whose mod_proxy_fcgi may meet a kept connection as greet
# closes it).
may_lose() {
  case $route in
    apache2-fastcgi) echo $((($1 + 9999) / 10000)) ;;
    *) echo 0 ;;
  esac
}

# $1 (a name) done by the command $2 in the guest, under the load of 8
# clients posting: the same socket before and after, every answer the
# page (but what may_lose allows), and no connection refused.
under_load() {
  local what=$1 command=$2 before after sizes answers pages refused
  before=$(socket_identity)
  sizes=$(server_log_sizes)
  load_start
  sleep 3
  guest "$command" </dev/null >"$run/$what.log" 2>&1 || { load_stop; cat "$run/$what.log"; fail "$route: $what: $command"; }
  sleep 3
  load_stop
  after=$(socket_identity)
  answers=$(cat "$run"/load.[1-8] | wc -l)
  pages=$(cat "$run"/load.[1-8] | grep -c '^200 165$' || :)
  echo "$route: $what under load (8 clients): $pages of $answers answers the page;" \
    "the others: $(cat "$run"/load.[1-8] | grep -v '^200 165$' | sort | uniq -c | xargs);" \
    "the socket (inode owner group mode) $before, then $after"
  [ "$before" != none ] && [ "$before" = "$after" ] || fail "$route: $what: the socket was $before, then $after"
  [ "$answers" -gt 0 ] || fail "$route: $what: no answer at all"
  [ $((answers - pages)) -le "$(may_lose "$answers")" ] ||
    fail "$route: $what under load lost $((answers - pages)) of $answers answers"
  refused=$(server_log_refusals "$sizes")
  [ -z "$refused" ] || fail "$route: $what: the server's log says: $refused"
}

# The FastCGI service across a crash, a restart and a reload under load,
# then seven crashes within five seconds: serving again within 2 s of the
# last, and neither unit failed.
check_service() {
  local identity took crashed
  under_load crash 'sudo kill -KILL $(systemctl show -P MainPID greet.service)'
  under_load restart 'sudo systemctl restart greet'
  under_load reload 'sudo systemctl reload greet'
  under_load 'service reload' 'cut -d" " -f1 /proc/uptime >/tmp/greet-reloaded-at; sudo service greet reload'
  answer_within 10 >/dev/null || fail "$route: no page before the crashes"
  # The reload's old processes finish what they hold within a request's
  # deadline (60 s; a kept Apache connection has been seen to keep one that
  # long), and systemd waits for them after a crash: the crashes are timed
  # once they have gone, the processes left those the reload started.
  guest_wait_old_gone reloaded || fail "$route: a process from before the reload outlived a request's deadline"
  identity=$(socket_identity)
  # Each kill once systemd has started the next greet (half a second).
  crashed=$(guest 'sudo sh -s' <<'EOF'
started=$(date +%s%N) n=0 last=
while [ $n -lt 7 ]; do
  p=$(systemctl show -P MainPID greet.service)
  if [ "$p" != 0 ] && [ "$p" != "$last" ]; then kill -KILL $p; last=$p; n=$((n + 1)); fi
  [ $((($(date +%s%N) - started) / 1000000)) -lt 20000 ] || break
  sleep 0.02
done
echo "$n $((($(date +%s%N) - started) / 1000000))"
EOF
)
  [ "${crashed%% *}" = 7 ] || fail "$route: only ${crashed%% *} crashes in ${crashed#* } ms"
  took=$(answer_within 2) || fail "$route: no page within 2 s of the seventh crash in ${crashed#* } ms;" \
    "greet.socket $(guest 'systemctl is-active greet.socket; systemctl show -P Result greet.socket' </dev/null | xargs)," \
    "greet.service $(guest 'systemctl is-active greet.service; systemctl show -P Result greet.service' </dev/null | xargs)"
  if guest 'systemctl is-failed --quiet greet.socket || systemctl is-failed --quiet greet.service' </dev/null; then
    fail "$route: after seven crashes a unit failed"
  fi
  [ "$(socket_identity)" = "$identity" ] || fail "$route: seven crashes made the socket anew"
  echo "$route: seven crashes in ${crashed#* } ms: the page $took ms after the last, the same socket, nothing failed"
}

# greet's lines in the journal, until one matches $1 (up to 20 s).
journal_has() {
  for _ in $(seq 100); do
    guest 'sudo journalctl -u greet.service -o cat --no-pager' </dev/null >"$run/journal" 2>&1 || :
    grep -E -q "$1" "$run/journal" && return 0
    sleep 0.2
  done
  return 1
}

# The starter $1's accepting process: the child whose descriptor 2 is
# its epoll (after a kill, the newest child may be the new one).
accepting_of() {
  guest "for p in \$(ps -o pid= --ppid $1); do [ \"\$(sudo readlink /proc/\$p/fd/2)\" != 'anon_inode:[eventpoll]' ] || echo \$p; done" </dev/null | xargs
}

# The journal after greet started, after a killed accepting process and a
# killed connection process, and systemctl status showing the pool's state.
check_journal() {
  local main accepting connection status
  answer_within 10 >/dev/null || fail "$route: no page before the journal's check"
  journal_has '^greet: started' || fail "$route: no 'greet: started' in the journal: $(tail -n 5 "$run/journal")"
  main=$(starter)
  accepting=$(accepting_of "$main")
  guest "sudo kill -KILL $accepting" </dev/null
  journal_has "^greet: accepting process $accepting ended by signal 9 \\(SIGKILL\\) after" ||
    fail "$route: no line in the journal for the killed accepting process $accepting: $(tail -n 5 "$run/journal")"
  answer_within 30 >/dev/null || fail "$route: no page after the accepting process was killed"
  accepting=$(accepting_of "$main")
  connection=$(guest "ps -o pid= --ppid $main --sort=start_time" </dev/null | grep -v -w "$accepting" | tail -n 1 | xargs)
  guest "sudo kill -KILL $connection" </dev/null
  journal_has "^greet: connection process $connection ended by signal 9 \\(SIGKILL\\) after" ||
    fail "$route: no line in the journal for the killed connection process $connection: $(tail -n 5 "$run/journal")"
  echo "$route: the journal says greet started, and which process a SIGKILL ended:" \
    "$(grep -E '^greet: (started|accepting|connection)' "$run/journal" | tail -n 3 | tr '\n' '|')"
  status=$(guest 'systemctl status greet.service --no-pager' </dev/null 2>&1 || :)
  grep -E -q '^ *Status: ".*busy.*idle.*bound [0-9]+' <<<"$status" ||
    fail "$route: systemctl status greet shows no state of the pool: $(head -n 8 <<<"$status")"
  echo "$route: systemctl status greet: $(grep -E '^ *Status:' <<<"$status" | xargs)"
}

# The bound reached: GREET_MAX_PROCESSES=2 in /etc/default/greet and the
# load of 8 clients: a line in the journal, and the bound in the status;
# then the file as shipped again.
check_bound() {
  local status
  guest "sudo sed -i 's/^#GREET_MAX_PROCESSES=.*/GREET_MAX_PROCESSES=2/' /etc/default/greet && sudo systemctl restart greet" </dev/null
  load_start
  journal_has '^greet: bound reached' || { load_stop; fail "$route: with GREET_MAX_PROCESSES=2 and 8 clients, no 'bound reached' in the journal"; }
  status=$(guest 'systemctl show -P StatusText greet.service' </dev/null)
  load_stop
  [[ $status == *'bound 2'* ]] || fail "$route: with GREET_MAX_PROCESSES=2 the status says: $status"
  echo "$route: GREET_MAX_PROCESSES=2 under load: $(grep '^greet: bound reached' "$run/journal" | head -n 1); status: $status"
  guest "sudo sed -i 's/^GREET_MAX_PROCESSES=2$/#GREET_MAX_PROCESSES=1024/' /etc/default/greet && sudo systemctl restart greet" </dev/null
  answer_within 30 >/dev/null || fail "$route: no page after /etc/default/greet was put back"
}

one_route() {
  local deb=$1
  route=$2
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: the booted-system test needs root"; exit 77; }
  image=$(cat "$work/image" 2>/dev/null) && [ -f "$image/root.img" ] ||
    fail "no image: systemd.sh image $work $source_dir first"
  run=$work/$route
  rm -rf "$run" && mkdir -p "$run"
  ssh_options=(-i "$image/key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
    -o BatchMode=yes -o ServerAliveInterval=5)
  local started=$SECONDS
  trap 'kill "$qemu_pid" 2>/dev/null || :' EXIT
  guest_boot
  echo "$route: booted bookworm with $(guest 'systemctl --version | head -n 1' </dev/null) as init," \
    "${accel%%,*}, in $((SECONDS - started)) s"
  guest "mkdir ~/greet && cat >~/$(basename "$deb")" <"$deb"
  if [ -n "${GREET_SYSTEMD_DROPIN:-}" ]; then
    printf '%b\n' "$GREET_SYSTEMD_DROPIN" | guest 'sudo mkdir -p /etc/systemd/system/greet.service.d &&
      sudo tee /etc/systemd/system/greet.service.d/test.conf >/dev/null'
    echo "$route: greet.service with the drop-in: $GREET_SYSTEMD_DROPIN"
  fi
  run_block "$route"
  check_socket installed
  ! want answers || check_answers installed
  # The CGI guests: HTTPS, and the switch to FastCGI and back.
  if [[ $route != *-fastcgi ]]; then
    ! want https || check_https "$route"
    ! want switch || check_switch "$route"
  fi
  ! want processes || check_greet_processes installed
  if [[ $route == *-fastcgi ]]; then
    ! want service || check_service
    ! want journal || check_journal
    ! want bound || check_bound
  fi
  ! want stop || check_stop
  ! want upgrade || check_upgrade "$deb"
  if want reboot; then
    guest 'sudo systemctl reboot' </dev/null 2>/dev/null || :
    guest_wait_up "$boot_id"
    echo "$route: rebooted"
    check_socket rebooted
    check_answers rebooted
    check_greet_processes rebooted
  fi
  if want remove; then
    # (The test's drop-in is no file of the package's.)
    [ -z "${GREET_SYSTEMD_DROPIN:-}" ] || guest 'sudo rm -r /etc/systemd/system/greet.service.d' </dev/null
    run_block remove
    check_removed
  fi
  guest 'sudo systemctl poweroff' </dev/null 2>/dev/null || :
  wait "$qemu_pid" || :
  echo "$route: $((SECONDS - started)) s"
}

# The whole run is one line that ends in exit: bash reads a script as it
# runs it, and so an edit to this file cannot reach a run under way.
main() {
  case $step in
    image) build_image ;;
    route)
      deb=$(package_the_deb "${4:?$usage}" amd64) || exit 1
      one_route "$deb" "${5:?$usage}"
      ;;
    *) fail "unknown step $step" ;;
  esac
}

main "$@"; exit
