#!/usr/bin/env bash
# Delta figures on a realistic release (bench/delta_appdir.py: the bundle plus ~50 MiB of engine
# data, the same bytes from the same seed): the size of pack-release's delta for four kinds of
# change as a share of the full package; the delta against `zstd -19 --patch-from` of the same
# pair; and the updater's rebuild of the package against `zstd -d --patch-from` of the same pair
# (best of five), with its peak growth of private memory. The rebuild is the whole step an
# updater takes: both digests checked, the package decoded into a reserved file, synced, renamed.
set -euo pipefail
build=${1:-build}
bundle=${2:-$build/install}
here=$(cd "$(dirname "$0")" && pwd)
packaging=$(cd "$here/../packaging" && pwd)
# shellcheck source=bench/common.bash
. "$here/common.bash"
bench_tool delta
bench_work delta
runtime=$build/pellark-appimage-runtime
[ -x "$runtime" ] || { echo "delta.sh: $runtime is not built" >&2; exit 1; }
[ -f "$bundle/lib/libpellark_updater.so" ] || { echo "delta.sh: no bundle at $bundle" >&2; exit 1; }
seed=${BENCH_DELTA_SEED:-26}
export SOURCE_DATE_EPOCH=1700000000

for change in base bump code asset many; do
  version=1.1.0
  [ "$change" = base ] && version=1.0.0
  python3 "$here/delta_appdir.py" "$bundle" "$work/appdir" "$seed" "$change"
  "$packaging/make-appimage" --bundle "$work/appdir" --runtime "$runtime" --version "$version" \
    --output "$work/$change.AppImage" >/dev/null
  rm -rf "$work/appdir"
done

# pct_row FIGURE PERCENT PACKAGE_BYTES LIMIT
pct_row() {
  awk -v f="$1" -v p="$2" -v b="$3" -v t="$4" 'BEGIN {
    printf "%s\t%.3f %%\t%.1f MiB package\t-\t<= %s %%\t%s\n", f, p, b / 1048576, t, (p <= t ? "yes" : "no") }'
}

declare -A label=([bump]="version bump only" [code]="one line changed in the updater library"
  [asset]="100 KiB rewritten in a 20 MiB asset, a new 2 MiB asset" [many]="31 % of the files changed")
declare -A limit=([bump]=0.1 [code]=1 [asset]=6 [many]=20)
for change in bump code asset many; do
  out=$work/release-$change
  "$packaging/pack-release" --appimage "$work/$change.AppImage" --output-dir "$out" \
    --delta-from "$work/base.AppImage" --release-check "$build/pellark-release-check" \
    >/dev/null 2>"$work/pack.log" ||
    { cat "$work/pack.log" >&2; exit 1; }
  package=$out/Pellark-1.1.0-full.nupkg
  delta=$out/Pellark-1.1.0-from-1.0.0.delta
  package_bytes=$(stat -c %s "$package")
  delta_bytes=$(stat -c %s "$delta")
  pct_row "delta size, ${label[$change]}" "$(scaled "$((delta_bytes * 100))" "$package_bytes")" \
    "$package_bytes" "${limit[$change]}"
done

# The tool's level against zstd's strongest ordinary one, on the code change.
out=$work/release-code
package=$out/Pellark-1.1.0-full.nupkg
delta=$out/Pellark-1.1.0-from-1.0.0.delta
zstd -q -f -19 --patch-from="$work/base.AppImage" "$package" -o "$work/reference.zst" 2>/dev/null
ratio_row "delta size against zstd -19, one-line change" "$(stat -c %s "$delta")" \
  "$(stat -c %s "$work/reference.zst")" bytes "zstd -19 --patch-from" "<=" 1.02

# The rebuild, on the asset change (the largest delta with a target).
out=$work/release-asset
package=$out/Pellark-1.1.0-full.nupkg
delta=$out/Pellark-1.1.0-from-1.0.0.delta
length=$(stat -c %s "$package")
sha=$(sha256sum "$package" | cut -d' ' -f1)
memory=$(($(stat -c %s "$work/base.AppImage") + length + (1 << 20)))
cat "$work/base.AppImage" "$delta" >/dev/null
for _ in 1 2 3 4 5; do
  rm -f "$work/rebuilt" "$work/reference"
  sync
  t0=$(now)
  zstd -d -q -f --memory="$memory" --patch-from="$work/base.AppImage" "$delta" -o "$work/reference"
  t1=$(now)
  ref=$((t1 - t0))
  cmp -s "$work/reference" "$package" || { echo "delta.sh: zstd -d gave another package" >&2; exit 1; }
  rm -f "$work/reference"
  sync
  out_line=$("$tool" "$delta" "$work/base.AppImage" "$length" "$sha" "$work/rebuilt")
  ours=${out_line%%$'\t'*}
  kib=${out_line##*$'\t'}
  cmp -s "$work/rebuilt" "$package" || { echo "delta.sh: the rebuild gave another package" >&2; exit 1; }
  best_round "$ref" "$ours" "$kib"
done
ratio_row "rebuild $((length >> 20)) MiB package from its delta" "$(scaled "$best_ours" 1e9)" \
  "$(scaled "$best_ref" 1e9)" s "zstd -d --patch-from" "<=" 1.25
mem_row "rebuild from a delta, peak private memory growth" "$growth" 4096
