#!/usr/bin/env bash
# The hand-written response serialiser against nlohmann's dump() on the same answers, one core.
set -euo pipefail
build=${1:-build}
. "$(dirname "$0")/common.bash"
bench_tool response

read -r identity_ours identity_ref empty_ours empty_ref < <(taskset -c 0 "$tool" 4 2>/dev/null ||
  "$tool" 4)
[ -n "${empty_ref:-}" ] || { echo "response.sh: bench_response failed" >&2; exit 1; }
ratio_row "identity answer serialised" "$identity_ours" "$identity_ref" ns "json::dump" "<=" 1.00
ratio_row "empty answer serialised" "$empty_ours" "$empty_ref" ns "json::dump" "<=" 1.00
