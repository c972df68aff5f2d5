#!/usr/bin/env bash
# greet on a real kernel of another architecture: Debian's own kernel for
# it booted by qemu-system (TCG) with an initramfs of our own holding that
# architecture's greet, exec_env and fastcgi_check, Debian's static
# busybox, the worked example and guest_init.sh as /init. The guest
# prints its checks and a verdict on its console; a missing verdict, a
# failing one or a guest that does not end in time fails the test.
#   kernel_test.sh ARCH GREET EXEC_ENV FASTCGI_CHECK WORK_DIR
# ARCH is a Debian architecture: arm64, armhf, armel, i386, ppc64el, s390x
# or mips64el. The two .debs are downloaded once into WORK_DIR/debs (apt-get
# download: needs ARCH among dpkg's architectures, see scripts/test).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 5 ] || { echo "usage: $0 ARCH GREET EXEC_ENV FASTCGI_CHECK WORK_DIR"; exit 2; }
arch=$1 greet=$2 exec_env=$3 fastcgi_check=$4 work=$5
seconds=${GREET_GUEST_SECONDS:-180}

# Per architecture: the kernel's flavour (linux-image-FLAVOUR names the
# current one), the image's name inside its package, the machine qemu
# emulates, the serial console, read's system call number, which the guest
# looks for in /proc/PID/syscall, and for a board without firmware the
# device tree from the kernel's package, and what else its command line
# needs.
dtb= extra=
case $arch in
  arm64)
    flavour=arm64 image=vmlinuz tty=ttyAMA0 read_call=63
    # pauth-impdef: pointer authentication by qemu's own cheap function
    # rather than the architected one, which is slow to emulate.
    machine=(-M virt -cpu max,pauth-impdef=on -m 256)
    qemu=${GREET_QEMU_SYSTEM:-qemu-system-aarch64} ;;
  armel)
    # The Raspberry Pi flavour (Zero and 1) on qemu's Pi Zero, which has no
    # firmware to hand it a device tree: the kernel's own for that board.
    # qemu has none of the board's power domain registers, whose driver
    # dies of the bus error it gets there (and init with it), so that
    # driver is not started.
    flavour=rpi image=vmlinuz tty=ttyAMA0 read_call=3 dtb=bcm2835-rpi-zero.dtb
    extra=initcall_blacklist=bcm2835_power_driver_init
    machine=(-M raspi0 -m 512)
    qemu=${GREET_QEMU_SYSTEM:-qemu-system-arm} ;;
  armhf)
    # highmem=off: nothing above 4 GiB, which a kernel without LPAE (armmp)
    # cannot reach.
    flavour=armmp image=vmlinuz tty=ttyAMA0 read_call=3
    machine=(-M virt,highmem=off -cpu cortex-a15 -m 256)
    qemu=${GREET_QEMU_SYSTEM:-qemu-system-arm} ;;
  i386)
    flavour=686 image=vmlinuz tty=ttyS0 read_call=3
    machine=(-M pc -m 256)
    qemu=${GREET_QEMU_SYSTEM:-qemu-system-i386} ;;
  ppc64el)
    # The speculation mitigations that TCG cannot give are declared absent,
    # so that qemu starts without complaining of each.
    flavour=powerpc64le image=vmlinux tty=hvc0 read_call=3
    machine=(-M pseries,cap-cfpc=broken,cap-sbbc=broken,cap-ibs=broken,cap-ccf-assist=off
      -cpu power9 -m 512)
    qemu=${GREET_QEMU_SYSTEM:-qemu-system-ppc64} ;;
  s390x)
    flavour=s390x image=vmlinuz tty=ttysclp0 read_call=3
    machine=(-M s390-ccw-virtio -m 256)
    qemu=${GREET_QEMU_SYSTEM:-qemu-system-s390x} ;;
  mips64el)
    # The 64-bit calls have numbers of their own on MIPS (from 5000 on).
    flavour=5kc-malta image=vmlinuz tty=ttyS0 read_call=5000
    machine=(-M malta -cpu 5KEc -m 256)
    qemu=${GREET_QEMU_SYSTEM:-qemu-system-mips64el} ;;
  *) echo "no kernel test for $arch"; exit 2 ;;
esac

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
