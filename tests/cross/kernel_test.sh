#!/usr/bin/env bash
# greet on a real kernel of another architecture: Debian's own kernel for
# it booted by qemu-system (TCG) with an initramfs of our own holding that
# architecture's greet, exec_env and fastcgi_check, Debian's static
# busybox, the worked example and guest_init.sh as /init. The guest
# prints its checks and a verdict on its console; a missing verdict, a
# failing one or a guest that does not end in time fails the test.
#   kernel_test.sh ARCH GREET EXEC_ENV FASTCGI_CHECK WORK_DIR
# ARCH is a Debian architecture with a kernel test in
# cmake/architectures.txt (all but amd64). The two .debs are downloaded
# once into WORK_DIR/debs (apt-get download: needs ARCH among dpkg's
# architectures, see scripts/test).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 5 ] || { echo "usage: $0 ARCH GREET EXEC_ENV FASTCGI_CHECK WORK_DIR"; exit 2; }
arch=$1 greet=$2 exec_env=$3 fastcgi_check=$4 work=$5
seconds=${GREET_GUEST_SECONDS:-180}

# The architecture's kernel, the machine qemu emulates for it and its
# guest's facts: its row of cmake/architectures.txt, whose header says
# what each column is (a "+" in a value stands for a space, a "-" for
# none).
row=$(awk -v arch="$arch" '$1 == arch' "$here/../../cmake/architectures.txt")
read -r _ _ _ _ _ _ qemu_system _ flavour image board cpu memory tty read_call dtb extra _ <<<"$row"
if [ -z "$row" ] || [ "$flavour" = - ]; then
  echo "no kernel test for $arch"
  exit 2
fi
machine=(-M "$board")
[ "$cpu" = - ] || machine+=(-cpu "$cpu")
machine+=(-m "$memory")
if [ "$dtb" = - ]; then dtb=; fi
if [ "$extra" = - ]; then extra=; else extra=${extra//+/ }; fi
qemu=${GREET_QEMU_SYSTEM:-$qemu_system}

# cached PATTERN: the one .deb in the cache that matches, if any.
cached() {
  local found=("$work"/debs/$1)
  [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ] && echo "${found[0]}"
}

# download PACKAGE: into the cache, quietly unless it fails.
download() {
  (cd "$work/debs" && apt-get download -q "$1" >download.log 2>&1) || {
    cat "$work/debs/download.log"
    echo "(apt-get download needs the $arch architecture: dpkg --add-architecture $arch && apt-get update)"
    exit 1
  }
}

# The kernel that the metapackage names when the cache is first filled
# (its image package alone: its dependencies are for an installed system),
# and the static busybox. Remove WORK_DIR/debs to fetch the current ones.
mkdir -p "$work/debs"
kernel_pattern="linux-image-*-${flavour}_*_$arch.deb"
if ! kernel_deb=$(cached "$kernel_pattern"); then
  rm -f "$work"/debs/linux-image-*.deb
  kernel_package=$(apt-cache depends "linux-image-$flavour:$arch" 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^ :]*\).*/\1/p' | head -n 1)
  [ -n "$kernel_package" ] || { echo "apt knows no linux-image-$flavour:$arch (see above)"; exit 1; }
  download "$kernel_package:$arch"
  kernel_deb=$(cached "$kernel_pattern")
fi
if ! busybox_deb=$(cached "busybox-static_*_$arch.deb"); then
  rm -f "$work"/debs/busybox-static_*.deb
  download "busybox-static:$arch"
  busybox_deb=$(cached "busybox-static_*_$arch.deb")
fi

kernel=$work/$(basename "$kernel_deb" .deb).$image
boot=()
[ -z "$dtb" ] || boot=(-dtb "$kernel.dtb")
if [ ! -f "$kernel" ] || { [ -n "$dtb" ] && [ ! -f "$kernel.dtb" ]; }; then
  rm -rf "$work/kernel"
  mkdir -p "$work/kernel"
  dpkg-deb --fsys-tarfile "$kernel_deb" | tar -x -C "$work/kernel" --wildcards "./boot/$image-*" \
    ${dtb:+"./usr/lib/linux-image-*/$dtb"}
  [ -z "$dtb" ] || mv "$work"/kernel/usr/lib/linux-image-*/"$dtb" "$kernel.dtb"
  mv "$work"/kernel/boot/"$image"-* "$kernel"
  rm -rf "$work/kernel"
fi

root=$work/root
rm -rf "$root" "$work/busybox"
mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/tmp"
dpkg-deb -x "$busybox_deb" "$work/busybox"
cp "$work/busybox/bin/busybox" "$root/bin/busybox"
rm -rf "$work/busybox"
cp "$greet" "$root/greet"
cp "$exec_env" "$root/exec_env"
cp "$fastcgi_check" "$root/fastcgi_check"
cp "$here/guest_init.sh" "$root/init"
cp "$here/../support/worked_example.request" "$root/example.request"
cp "$here/../support/worked_example.response" "$root/example.response"
printf 'arch=%s\nread_call=%s\n' "$arch" "$read_call" >"$root/guest.conf"
chmod 755 "$root/init" "$root/greet" "$root/exec_env" "$root/fastcgi_check"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$work/initramfs.cpio"

console=$work/console.log
rm -f "$console"
start=$(date +%s.%N)
status=0
timeout "$seconds" "$qemu" "${machine[@]}" -smp 1 \
  -nodefaults -display none -no-reboot -serial "file:$console" \
  -kernel "$kernel" "${boot[@]}" -initrd "$work/initramfs.cpio" \
  -append "console=$tty panic=-1 quiet${extra:+ $extra}" </dev/null || status=$?
end=$(date +%s.%N)

tr -d '\r' <"$console" | grep '^greet-guest' || true
echo "guest: $(basename "$kernel" ".$image") on $(basename "$qemu") ${machine[*]}," \
  "ran $(awk "BEGIN { printf \"%.1f\", $end - $start }") s"
if [ "$status" -eq 124 ]; then
  echo "FAIL: the guest did not power off within $seconds s; its console ended:"
  tail -n 20 "$console"
  exit 1
fi
verdict=$(tr -d '\r' <"$console" | sed -n 's/^greet-guest verdict: //p')
case "$verdict" in
  pass) exit 0 ;;
  "") echo "FAIL: no verdict on the guest's console (qemu status $status); it ended:"
      tail -n 20 "$console"
      exit 1 ;;
  *) echo "FAIL: the guest's verdict is '$verdict'"
     exit 1 ;;
esac
