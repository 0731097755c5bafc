# Sourced by every bench/*.sh: a work directory that is removed however the script ends, the best
# of timed rounds, and the row formats of the one table bench/run prints (figure, ours, reference,
# ratio, target, met).
# The sourcing script sets $build (and $bundle where it needs the updater) first.
# shellcheck shell=bash disable=SC2154  # $build and $bundle: set by the sourcing script

# Sets $tool to the absolute path of the built program bench_NAME, or ends the script.
bench_tool() {
  if ! tool=$(realpath -e "$build/bench/bench_$1" 2>/dev/null) || [ ! -x "$tool" ]; then
    echo "$(basename "$0"): $build/bench/bench_$1 is not built" >&2
    exit 1
  fi
}

# Sets $lib to the bundle's updater library, or the build tree's when the bundle has none.
updater_library() {
  lib=$bundle/lib/libpellark_updater.so
  [ -f "$lib" ] || lib=$build/bundle/lib/libpellark_updater.so
  [ -f "$lib" ] || { echo "$(basename "$0"): $lib is not built" >&2; exit 1; }
}

# Sets $work to a fresh directory under /var/tmp (large files stay off a tmpfs /tmp).
bench_work() {
  work=$(mktemp -d "/var/tmp/pellark-bench-$1.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# An installed layout in a fresh $work (bench_work NAME) around the channel tool: $bin is the
# mount's usr/bin with the tool, the updater library, UpdateNix and sq.version of 1.0.0; APPIMAGE
# names $work/apps/Pellark.AppImage.
channel_installation() {
  bench_tool channel
  updater_library
  bench_work "$1"
  bin=$work/mnt/usr/bin
  mkdir -p "$bin/lib" "$work/apps"
  cp "$tool" "$bin/bench_channel"
  cp "$lib" "$bin/lib/"
  : >"$bin/UpdateNix"
  printf '%s' '<package><metadata><id>com.pellark.Bench</id><version>1.0.0</version>' \
    '</metadata></package>' >"$bin/sq.version"
  printf '#!/bin/sh\n' >"$work/apps/Pellark.AppImage"
  export APPIMAGE=$work/apps/Pellark.AppImage
}

# The clock of the timed rounds, in nanoseconds.
now() { date +%s%N; }

# The best of several rounds: `best_round REF OURS [KIB]` keeps the least $best_ref and
# $best_ours seen and the largest $growth (KiB, where the round measured one).
best_ours=0 best_ref=0 growth=0
best_round() {
  if [ "$best_ref" -eq 0 ] || [ "$1" -lt "$best_ref" ]; then best_ref=$1; fi
  if [ "$best_ours" -eq 0 ] || [ "$2" -lt "$best_ours" ]; then best_ours=$2; fi
  if [ -n "${3:-}" ] && [ "$3" -gt "$growth" ]; then growth=$3; fi
}

# A speed figure as a ratio against a reference measured in the same run.
#   ratio_row FIGURE OURS REF UNIT REFNAME OP LIMIT    (OP: <= or <; met when OURS/REF OP LIMIT)
ratio_row() {
  awk -v f="$1" -v o="$2" -v r="$3" -v u="$4" -v n="$5" -v op="$6" -v t="$7" 'BEGIN {
    q = o / r
    met = (op == "<=" ? q <= t : q < t) ? "yes" : "no"
    printf "%s\t%.3f %s\t%.3f %s (%s)\t%.2f\tratio %s %s\t%s\n", f, o, u, r, u, n, q, op, t, met }'
}

# A figure with an absolute target, shown beside an in-run reference for scale.
#   abs_row FIGURE OURS REF UNIT REFNAME OP LIMIT      (met when OURS OP LIMIT; OP: <= or >=)
abs_row() {
  awk -v f="$1" -v o="$2" -v r="$3" -v u="$4" -v n="$5" -v op="$6" -v t="$7" 'BEGIN {
    met = (op == "<=" ? o <= t : o >= t) ? "yes" : "no"
    printf "%s\t%.1f %s\t%.1f %s (%s)\t%.2f\t%s %s %s\t%s\n", f, o, u, r, u, n, o / r, op, t, u, met }'
}

# Peak resident memory growth against an absolute budget; there is no reference command.
#   mem_row FIGURE KIB LIMIT_KIB
mem_row() {
  awk -v f="$1" -v k="$2" -v t="$3" 'BEGIN {
    printf "%s\t%d KiB\t-\t-\t<= %d KiB\t%s\n", f, k, t, (k <= t ? "yes" : "no") }'
}

# VALUE / DIVISOR as a plain decimal number, e.g. `scaled "$ns" 1e9` for seconds.
scaled() {
  awk -v v="$1" -v d="$2" 'BEGIN { printf "%.9f", v / d }'
}
