#!/usr/bin/env bash
# The two Ed25519 verifications of a package signature through the library, against two bare
# crypto_sign_verify_detached calls on the same keys and bytes in the same run (best of five
# alternating rounds, one core).
set -euo pipefail
build=${1:-build}
# shellcheck source=bench/common.bash
. "$(dirname "$0")/common.bash"
bench_tool signature

read -r ours ref < <(taskset -c 0 "$tool" 2 2>/dev/null || "$tool" 2)
[ -n "${ref:-}" ] || { echo "signature.sh: bench_signature failed" >&2; exit 1; }
ratio_row "signature verification" "$ours" "$ref" µs "2 × crypto_sign_verify_detached" "<=" 1.2
