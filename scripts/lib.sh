# Shared by the scripts: install missing Debian packages, quietly.

# need_packages PACKAGE... installs those of the packages that are missing.
# The package lists are brought up to date once per run, before the first
# install; apt-get waits for a lock that another apt-get holds.
need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "missing Debian packages: ${missing[*]}" >&2
      echo "install them as root (apt-get install ${missing[*]}), or run this as root" >&2
      exit 1
    fi
    apt=(sudo "${apt[@]}")
  fi
  echo "installing: ${missing[*]}"
  if [ -z "${greet_apt_updated:-}" ]; then
    "${apt[@]}" update -qq
    greet_apt_updated=1
  fi
  "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# need_architecture ARCH... adds each ARCH to dpkg's architectures, if it
# is not there yet, and brings the package lists up to date for them (once),
# so that their packages can be installed (need_packages NAME:ARCH) or
# downloaded.
need_architecture() {
  local missing=() a
  for a in "$@"; do
    [ "$(dpkg --print-architecture)" = "$a" ] && continue
    dpkg --print-foreign-architectures | grep -qx "$a" && continue
    missing+=("$a")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "adding architectures: ${missing[*]}"
  for a in "${missing[@]}"; do
    "${sudo[@]}" dpkg --add-architecture "$a"
  done
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
  greet_apt_updated=1
}

# forget_stale_build DIR... removes each build directory configured with a
# toolchain file that is no longer there (one renamed or removed since):
# CMake keeps including the file it was first given and refuses to
# configure the directory again, which holds nothing that a fresh build
# does not make.
forget_stale_build() {
  local dir toolchain
  for dir in "$@"; do
    [ -f "$dir/CMakeCache.txt" ] || continue
    while IFS= read -r toolchain; do
      if [ ! -f "$toolchain" ]; then
        echo "removing ${dir%/}: configured with $toolchain, which is gone"
        rm -rf "$dir"
        break
      fi
    done < <(sed -n 's/^include("\(.*\)")$/\1/p' "$dir"/CMakeFiles/*/CMakeSystem.cmake 2>/dev/null)
  done
}
