#!/usr/bin/env bash
# greet on a real arm64 kernel: Debian's arm64 kernel booted by
# qemu-system-aarch64 (-M virt, TCG) with an initramfs of our own holding
# the arm64 greet, exec_env, Debian's static busybox and guest_init.sh as
# /init. The guest prints its checks and a verdict on its serial console;
# a missing verdict, a failing one or a guest that does not end in time
# fails the test.
#   kernel_test.sh GREET EXEC_ENV WORK_DIR
# The two .debs are downloaded once into WORK_DIR/debs (apt-get download:
# needs the arm64 architecture in dpkg, see scripts/test).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 3 ] || { echo "usage: $0 GREET EXEC_ENV WORK_DIR"; exit 2; }
greet=$1 exec_env=$2 work=$3
qemu=${GREET_QEMU_SYSTEM:-qemu-system-aarch64}
seconds=${GREET_GUEST_SECONDS:-120}

# cached PATTERN: the one .deb in the cache that matches, if any.
cached() {
  local found=("$work"/debs/$1)
  [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ] && echo "${found[0]}"
}

# download PACKAGE: into the cache, quietly unless it fails.
download() {
  (cd "$work/debs" && apt-get download -q "$1" >download.log 2>&1) || {
    cat "$work/debs/download.log"
    echo "(apt-get download needs the arm64 architecture: dpkg --add-architecture arm64 && apt-get update)"
    exit 1
  }
}

# The kernel that the metapackage names when the cache is first filled
# (its image package alone: its dependencies are for an installed system),
# and the static busybox. Remove WORK_DIR/debs to fetch the current ones.
mkdir -p "$work/debs"
if ! kernel_deb=$(cached 'linux-image-*-arm64_*_arm64.deb'); then
  rm -f "$work"/debs/linux-image-*.deb
  kernel_package=$(apt-cache depends linux-image-arm64:arm64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^ :]*\).*/\1/p' | head -n 1)
  [ -n "$kernel_package" ] || { echo "apt knows no linux-image-arm64:arm64 (see above)"; exit 1; }
  download "$kernel_package:arm64"
  kernel_deb=$(cached 'linux-image-*-arm64_*_arm64.deb')
fi
if ! busybox_deb=$(cached 'busybox-static_*_arm64.deb'); then
  rm -f "$work"/debs/busybox-static_*.deb
  download busybox-static:arm64
  busybox_deb=$(cached 'busybox-static_*_arm64.deb')
fi

kernel=$work/$(basename "$kernel_deb" .deb).vmlinuz
if [ ! -f "$kernel" ]; then
  rm -rf "$work/kernel"
  mkdir -p "$work/kernel"
  dpkg-deb --fsys-tarfile "$kernel_deb" | tar -x -C "$work/kernel" --wildcards './boot/vmlinuz-*'
  mv "$work"/kernel/boot/vmlinuz-* "$kernel"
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
cp "$here/guest_init.sh" "$root/init"
chmod 755 "$root/init" "$root/greet" "$root/exec_env"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$work/initramfs.cpio"

console=$work/console.log
rm -f "$console"
start=$(date +%s.%N)
status=0
# pauth-impdef: pointer authentication by qemu's own cheap function
# rather than the architected one, which is slow to emulate.
timeout "$seconds" "$qemu" -M virt -cpu max,pauth-impdef=on -m 256 -smp 1 \
  -nodefaults -display none -no-reboot -serial "file:$console" \
  -kernel "$kernel" -initrd "$work/initramfs.cpio" \
  -append "console=ttyAMA0 panic=-1 quiet" </dev/null || status=$?
end=$(date +%s.%N)

tr -d '\r' <"$console" | grep '^greet-arm64' || true
echo "guest: $(basename "$kernel" .vmlinuz), ran $(awk "BEGIN { printf \"%.1f\", $end - $start }") s"
if [ "$status" -eq 124 ]; then
  echo "FAIL: the guest did not power off within $seconds s; its console ended:"
  tail -n 20 "$console"
  exit 1
fi
verdict=$(tr -d '\r' <"$console" | sed -n 's/^greet-arm64 verdict: //p')
case "$verdict" in
  pass) exit 0 ;;
  "") echo "FAIL: no verdict on the guest's console (qemu status $status); it ended:"
      tail -n 20 "$console"
      exit 1 ;;
  *) echo "FAIL: the guest's verdict is '$verdict'"
     exit 1 ;;
esac
