#!/usr/bin/env bash
# Installs the Debian packages that the named make targets need, only the missing ones,
# non-interactively; says which before apt-get starts. Safe to run again.
#
#   scripts/install-deps.sh [TARGET...]     e.g. bundle, demo, test, arm64, bench, fuzz, sanitize,
#                                           format-check (default: test)
#
# Any other target (build, bundle, ...) needs what the build with its tests needs.
set -euo pipefail

# Compiling the library, the application, the packaging tools' programs and the benchmarks.
build=(
  build-essential cmake ninja-build pkg-config python3
  libgtk-3-dev nlohmann-json3-dev libexpat1-dev libzip-dev zlib1g-dev libssl-dev
  # The AppImage runtime's squashfs reader, FUSE and decompressors, linked in statically; the
  # updater links libzstd's archive too, for the delta rebuild.
  libsquashfuse-dev libfuse3-dev liblzma-dev libzstd-dev liblz4-dev liblzo2-dev
  # objcopy and readelf: shipped objects are stripped, their debug information kept apart.
  binutils
  # Ed25519 verification and CRC-32, linked into the updater from their static archives.
  libsodium-dev libdeflate-dev
)
# make-appimage and pack-release, and running the AppImages they make.
packaging=(squashfs-tools fuse3
  # Signs releases (pack-release --sign, make demo) and the signed-release tests' packages.
  minisign
  # Makes and checks the deltas (pack-release --delta-from, make demo, the delta benchmark).
  zstd)
# A private X server with a window manager, and the tools that find and shoot a window.
xsession=(xvfb openbox x11-utils xdotool)
demo=(imagemagick)
test=(
  googletest libgtest-dev libgmock-dev libx11-dev libgtk-3-bin dbus-daemon
  openssl zip unzip bzip2 binutils file
  # exFAT through FUSE, for the file-system tests: a file system without hard links.
  exfat-fuse exfatprogs
  # mkfs.ext4 and e2fsck, for the power-cut tests on ext4 over a loop device.
  e2fsprogs
  # Watches which descriptors the library opens, in the descriptor-hygiene test.
  strace
  # The rules test checks the tracked sources, which git lists.
  git
  # The image's desktop files are validated; the stock-system test makes a minimal Debian.
  desktop-file-utils appstream debootstrap
)
# The arm64 tree (make arm64, and make test, which runs its tests): Debian's cross toolchain, the
# arm64 development packages beside the native ones (multiarch: dpkg --add-architecture arm64)
# and user-mode emulation for the arm64 tests and the arm64 update cycle. libsquashfuse-dev:arm64
# cannot be installed beside libsquashfuse-dev; scripts/unpack-deb.sh unpacks it into the tree.
arm64=(
  crossbuild-essential-arm64 qemu-user-static
  libgtk-3-dev:arm64 libexpat1-dev:arm64 libzip-dev:arm64 zlib1g-dev:arm64 libssl-dev:arm64
  libfuse3-dev:arm64 liblzma-dev:arm64 libzstd-dev:arm64 liblz4-dev:arm64 liblzo2-dev:arm64
  libsodium-dev:arm64 libdeflate-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
)
# make format-check: the clang-format the tree is formatted with; the rules check (Python, over
# git's file list); shellcheck over the shell scripts and pyflakes (pyflakes3 is its command)
# over the Python tools.
format=(clang-format-14 git python3 shellcheck python3-pyflakes pyflakes3)
bench=(openssl zip unzip minisign)
fuzz=(
  build-essential cmake ninja-build pkg-config nlohmann-json3-dev libexpat1-dev libzip-dev zlib1g-dev libssl-dev
  clang-16 libclang-rt-16-dev
  libsquashfuse-dev libfuse3-dev liblzma-dev libzstd-dev liblz4-dev liblzo2-dev
  libsodium-dev libdeflate-dev
  # A second, independent JSON parser: the request_json fuzz target checks ours against it.
  rapidjson-dev
)

[ $# -gt 0 ] || set -- test
wanted=(make)
for target in "$@"; do
  case $target in
    # A release: the bundle, then make-appimage and pack-release; no test-only package.
    bundle) wanted+=("${build[@]}" "${packaging[@]}") ;;
    demo) wanted+=("${build[@]}" "${packaging[@]}" "${xsession[@]}" "${demo[@]}") ;;
    # The start figure makes an AppImage; the signed prepare signs with minisign.
    bench) wanted+=("${build[@]}" "${packaging[@]}" "${bench[@]}") ;;
    fuzz) wanted+=("${fuzz[@]}") ;;
    format-check) wanted+=("${format[@]}") ;;
    arm64) wanted+=("${build[@]}" "${packaging[@]}" "${arm64[@]}") ;;
    test) wanted+=("${build[@]}" "${packaging[@]}" "${xsession[@]}" "${test[@]}" "${arm64[@]}") ;;
    clean) ;;
    *) wanted+=("${build[@]}" "${packaging[@]}" "${xsession[@]}" "${test[@]}") ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -gt 0 ] || exit 0

apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: these Debian packages are missing: ${missing[*]}" >&2
    echo "install-deps: run as root (or: apt-get install ${missing[*]})" >&2
    exit 1
  fi
  apt=(sudo "${apt[@]}")
fi

# An arm64 package needs arm64 in dpkg's architectures and in apt's lists.
if printf '%s\n' "${missing[@]}" | grep -q ':arm64$' &&
   ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "install-deps: dpkg --add-architecture arm64"
  if [ "$(id -u)" -ne 0 ]; then sudo dpkg --add-architecture arm64; else dpkg --add-architecture arm64; fi
fi

echo "install-deps: for '$*': installing ${#missing[@]} Debian packages and what they depend on:"
echo "install-deps:   ${missing[*]}"
echo "install-deps: apt-get update"
"${apt[@]}" update -q
"${apt[@]}" install -y -q --no-install-recommends "${missing[@]}"
echo "install-deps: done"
