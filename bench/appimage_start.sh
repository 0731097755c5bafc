#!/usr/bin/env bash
# What the AppImage runtime adds to a start: the time from starting the AppImage with an installer
# hook argument (the application ends at once, before any window) to its exit, against the same
# start of the same files unpacked. Median of interleaved runs; ours is the difference, the
# reference column the unpacked start for scale.
set -euo pipefail
build=${1:-build}
bundle=${2:-$build/install}
. "$(dirname "$0")/common.bash"
[ -x "$bundle/pellark_app" ] || { echo "appimage_start.sh: no bundle at $bundle (make bundle)" >&2; exit 1; }
runtime=$build/pellark-appimage-runtime
[ -x "$runtime" ] || { echo "appimage_start.sh: $runtime is not built" >&2; exit 1; }
bench_work appimage-start
here=$(cd "$(dirname "$0")" && pwd)
runs=21

"$here/../packaging/make-appimage" --bundle "$bundle" --runtime "$runtime" --version 1.0.0 \
  --output "$work/Pellark.AppImage" >/dev/null
# The same files as the mount shows them, run as an installation with the runtime's variable.
(cd "$work" && ./Pellark.AppImage --appimage-extract >/dev/null)
unpacked=$work/squashfs-root/usr/bin/pellark_app

# Nanoseconds from start to exit of one run, which must end with status 0.
run_ns() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 </dev/null || { echo "appimage_start.sh: $* failed" >&2; exit 1; }
  end=$(date +%s%N)
  echo $((end - start))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

hook=(--veloapp-install 1.0.0)
export APPIMAGE=$work/Pellark.AppImage  # the runtime sets the same for the AppImage's run
ours=() ref=()
run_ns "$work/Pellark.AppImage" "${hook[@]}" >/dev/null  # warm the page cache for both
run_ns "$unpacked" "${hook[@]}" >/dev/null
for ((i = 0; i < runs; i++)); do
  ours+=("$(run_ns "$work/Pellark.AppImage" "${hook[@]}")")
  ref+=("$(run_ns "$unpacked" "${hook[@]}")")
done
appimage_ns=$(printf '%s\n' "${ours[@]}" | median)
unpacked_ns=$(printf '%s\n' "${ref[@]}" | median)
how=mounted
[ -r /dev/fuse ] && [ -w /dev/fuse ] || how="extracted: no FUSE"
abs_row "AppImage start to exit, hook argument, runtime's share ($how, median of $runs)" \
  "$(scaled $((appimage_ns - unpacked_ns)) 1e6)" "$(scaled "$unpacked_ns" 1e6)" ms \
  "unpacked bundle" "<=" 50
