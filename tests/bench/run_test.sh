#!/usr/bin/env bash
# bench/run over stand-in scripts: a row missed in every attempt fails the run and is named on the
# last line; a row missed once by noise is measured again and passes; a failing script fails it.
# The stand-in scripts' text is in single quotes: it expands when they run, not here.
# shellcheck disable=SC2016
set -uo pipefail
source_dir=$1
work=$(mktemp -d /tmp/pellark-bench-run-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
check() {  # description, then a command that must succeed
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; status=1; fi
}

cp "$source_dir/bench/run" "$work/run"
# shellcheck disable=SC2317  # run by the stand-in scripts, which bench/run starts
row() { printf '%s\t1\t1\t1.00\tratio <= 1\t%s\n' "$1" "$2"; }
export -f row
# Stand-in scripts: b.sh counts its attempts in $n, so that a row can miss on the first only.
counting() {
  printf 'n=$(cat %s/count 2>/dev/null || echo 0); echo $((n + 1)) >%s/count\n' "$work" "$work"
  printf '%s\n' "$@"
}
printf 'row "steady" yes\n' >"$work/a.sh"
counting 'row "noisy" $([ "$n" -eq 0 ] && echo no || echo yes)' 'row "slow" no' >"$work/b.sh"

out=$(BENCH_ATTEMPTS=3 bash "$work/run" build build 2>"$work/err")
rc=$?
check "exit status 1 when a row misses" [ "$rc" -eq 1 ]
check "the last line names the missed row" \
  [ "$(tail -n 1 <<<"$out")" = "bench: FAILED: 1 of 3 rows missed their target: slow" ]
check "a script with a missed row runs up to BENCH_ATTEMPTS times" [ "$(cat "$work/count")" -eq 3 ]
check "the noisy row shows its met attempt" grep -qE '^noisy .* yes$' <<<"$out"
check "the table has one line per figure" [ "$(grep -c '^slow ' <<<"$out")" -eq 1 ]

rm -f "$work/count"
counting 'row "noisy" $([ "$n" -eq 0 ] && echo no || echo yes)' >"$work/b.sh"
out=$(BENCH_ATTEMPTS=2 bash "$work/run" build build 2>"$work/err")
rc=$?
check "exit status 0 when every row met its target in some attempt" [ "$rc" -eq 0 ]
check "the last line says so" [ "$(tail -n 1 <<<"$out")" = "bench: all 2 rows met their targets" ]

printf 'exit 3\n' >"$work/c.sh"
out=$(bash "$work/run" build build 2>"$work/err")
rc=$?
check "a failing script fails the run" [ "$rc" -eq 1 ]
check "and is named on the last line" [ "$(tail -n 1 <<<"$out")" = "bench: FAILED: c.sh failed" ]
exit $status
