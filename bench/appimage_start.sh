#!/usr/bin/env bash
# What the AppImage runtime adds to a start: the time from starting the AppImage with an installer
# hook argument (the application ends at once, before any window) to its exit, against the same
# start of the same files unpacked, run by run in turn. Ours is the difference, the reference
# column the unpacked start for scale. Measured as root and, where a private mount
# namespace can be made, as an ordinary user, who mounts and unmounts through fusermount3.
set -euo pipefail

# --measure RUNS APPIMAGE UNPACKED: prints the runtime's share and the unpacked start's median in
# nanoseconds (used for both rows).
if [ "${1:-}" = --measure ]; then
  runs=$2 appimage=$3 unpacked=$4
  hook=(--veloapp-install 1.0.0)
  export APPIMAGE=$appimage # the runtime sets the same for the AppImage's run
  run_ns() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 </dev/null || { echo "appimage_start.sh: $* failed" >&2; exit 1; }
    end=$(date +%s%N)
    echo $((end - start))
  }
  median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  run_ns "$appimage" "${hook[@]}" >/dev/null # warm the page cache for both
  run_ns "$unpacked" "${hook[@]}" >/dev/null
  ours=() ref=()
  for ((i = 0; i < runs; i++)); do
    ours+=("$(run_ns "$appimage" "${hook[@]}")")
    ref+=("$(run_ns "$unpacked" "${hook[@]}")")
  done
  # The share: the median of each run's difference to the unpacked run beside it, which a
  # machine busy with other work disturbs less than a difference of two medians.
  diffs=()
  for ((i = 0; i < runs; i++)); do diffs+=($((ours[i] - ref[i]))); done
  echo "$(printf '%s\n' "${diffs[@]}" | median) $(printf '%s\n' "${ref[@]}" | median)"
  exit 0
fi

build=${1:-build}
bundle=${2:-$build/install}
# shellcheck source=bench/common.bash
. "$(dirname "$0")/common.bash"
[ -x "$bundle/pellark_app" ] || { echo "appimage_start.sh: no bundle at $bundle (make bundle)" >&2; exit 1; }
runtime=$build/pellark-appimage-runtime
[ -x "$runtime" ] || { echo "appimage_start.sh: $runtime is not built" >&2; exit 1; }
bench_work appimage-start
self=$(realpath "$0")
here=$(dirname "$self")
runs=31

row() { # who share_ns reference_ns
  abs_row "AppImage start to exit, hook argument: the runtime's share ($1, median of $runs)" \
    "$(scaled "$2" 1e6)" "$(scaled "$3" 1e6)" ms "unpacked bundle" "<=" 50
}

# Everything in a directory an ordinary user owns: the start-up makes its staging directory
# beside the AppImage.
chmod 0755 "$work"
mkdir "$work/app"
"$here/../packaging/make-appimage" --bundle "$bundle" --runtime "$runtime" --version 1.0.0 \
  --output "$work/app/Pellark.AppImage" >/dev/null
(cd "$work/app" && ./Pellark.AppImage --appimage-extract >/dev/null)
appimage=$work/app/Pellark.AppImage
unpacked=$work/app/squashfs-root/usr/bin/pellark_app

how=mounted
[ -r /dev/fuse ] && [ -w /dev/fuse ] || how="extracted: no FUSE"
read -r share ref < <(bash "$self" --measure "$runs" "$appimage" "$unpacked")
row "root, $how" "$share" "$ref"

# As a desktop user: /dev/fuse open to everyone (a node of our own, bound over it in a private
# mount namespace that ends with the run) and the setuid fusermount3.
user=65534
if [ "$(id -u)" = 0 ] && [ -c /dev/fuse ] && command -v unshare setpriv fusermount3 >/dev/null &&
  unshare --mount true 2>/dev/null; then
  rm -rf "$work/app/.pellark-updates"
  chown -R "$user:$user" "$work/app"
  mkdir "$work/dev"
  setup="mount -t tmpfs -o mode=0755 none '$work/dev' && mknod -m 0666 '$work/dev/fuse' c 10 229 &&"
  setup+=" mount --bind '$work/dev/fuse' /dev/fuse"
  if read -r share ref < <(unshare --mount --propagation private sh -c "$setup && exec setpriv \
      --reuid=$user --regid=$user --clear-groups bash '$self' --measure $runs '$appimage' \
      '$unpacked'"); then
    row "ordinary user, mounted with fusermount3" "$share" "$ref"
  else
    echo "appimage_start.sh: the run as an ordinary user failed" >&2
    exit 1
  fi
else
  echo "appimage_start.sh: no row as an ordinary user (needs root, /dev/fuse, unshare, setpriv," \
    "fusermount3)" >&2
fi
