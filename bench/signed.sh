#!/usr/bin/env bash
# Signed releases: "prepare" of a 512 MiB package in an installation that carries release keys
# (SHA-256 and BLAKE2b-512 in one read, then both Ed25519 signatures) against `openssl dgst
# -sha256` plus `openssl dgst -blake2b512` of the same warm file, best of three, whole processes.
set -euo pipefail
build=${1:-build}
bundle=${2:-$build/install}
# shellcheck source=bench/common.bash
. "$(dirname "$0")/common.bash"
command -v minisign >/dev/null || { echo "signed.sh: minisign is not installed" >&2; exit 1; }
channel_installation signed
minisign -G -W -p "$bin/release-keys.pub" -s "$work/release.key" >/dev/null
# A release that keeps the installation's key, as pack-release signs it.
key_id=$(sed -n '1s/.*public key //p' "$bin/release-keys.pub")

package=$work/package.nupkg
head -c $((512 << 20)) /dev/urandom >"$package"
size=$(stat -c %s "$package")
digest=$(openssl dgst -sha256 -r "$package" | cut -c1-64)  # also warms the page cache
minisign -S -s "$work/release.key" -m "$package" -x "$work/package.minisig" \
  -t "id:com.pellark.Bench	version:1.1.0	keys:$key_id" >/dev/null
signature=$(python3 -c 'import json, sys; print(json.dumps(open(sys.argv[1]).read()))' \
  "$work/package.minisig")
: >"$work/empty.nupkg"
minisign -S -s "$work/release.key" -m "$work/empty.nupkg" -x "$work/empty.minisig" \
  -t "id:com.pellark.Bench	version:1.1.0	keys:$key_id" >/dev/null
empty_signature=$(python3 -c 'import json, sys; print(json.dumps(open(sys.argv[1]).read()))' \
  "$work/empty.minisig")
empty="e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
warmup="{\"method\":\"prepare\",\"path\":\"$work/empty.nupkg\",\"release\":{\"artifact\":{\"byteLength\":0,\"sha256\":\"$empty\",\"signature\":$empty_signature}}}"
request="{\"method\":\"prepare\",\"path\":\"$package\",\"release\":{\"artifact\":{\"byteLength\":$size,\"sha256\":\"$digest\",\"signature\":$signature}}}"

for _ in 1 2 3; do
  t0=$(now); openssl dgst -sha256 "$package" >/dev/null; t1=$(now)
  openssl dgst -blake2b512 "$package" >/dev/null; t2=$(now)
  ref=$((t2 - t0))
  t0=$(now); out=$("$bin/bench_channel" request "$warmup" "$request"); t1=$(now)
  ours=$((t1 - t0))
  [ "${out%%$'\t'*}" = '{"result":{}}' ] || { echo "signed.sh: prepare answered $out" >&2; exit 1; }
  best_round "$ref" "$ours"
done

ratio_row "signed prepare 512 MiB (warm cache)" "$(scaled "$best_ours" 1e9)" \
  "$(scaled "$best_ref" 1e9)" s "openssl dgst -sha256 + -blake2b512" "<=" 1.10
