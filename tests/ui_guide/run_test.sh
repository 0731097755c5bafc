#!/usr/bin/env bash
# The guide's caller in an installed layout: it binds the library pellark_app loaded, waits out a
# busy install lock and installs; it gives up on a package that can never pass, which stays.
#   run_test.sh CALLER LIBRARY SOURCE_DIR RELEASE_CHECK
set -uo pipefail
caller=$1 library=$2 source_dir=$3 release_check=$4
work=$(mktemp -d /tmp/pellark-ui-guide-test.XXXXXX)
holder=
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
status=0
check() {  # description, then a command that must succeed
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; status=1; fi
}

bin=$work/mnt/usr/bin
apps=$work/apps
mkdir -p "$bin/lib" "$apps"
cp "$caller" "$bin/ui_caller"
cp "$library" "$bin/lib/libpellark_updater.so"
printf '#!/bin/sh\nexit 0\n' >"$bin/UpdateNix"
chmod 0755 "$bin/UpdateNix"
printf '<package><metadata><id>com.pellark.App</id><version>1.0.0</version><os>linux</os><machineArchitecture>x64</machineArchitecture></metadata></package>' \
  >"$bin/sq.version"
printf '#!/bin/sh\nexit 0\n# 1.0.0\n' >"$apps/Pellark.AppImage"
chmod 0755 "$apps/Pellark.AppImage"
# The new release notes how it was started.
printf '#!/bin/sh\necho "started with $# arguments" >%s/relaunched\nexit 0\n' "$work" >"$work/new.AppImage"
descriptor=$("$source_dir/packaging/pack-release" --appimage "$work/new.AppImage" \
  --id com.pellark.App --version 1.1.0 --output-dir "$work/downloads" \
  --release-check "$release_check") ||
  { echo "FAILED: pack-release"; exit 1; }
package=$work/downloads/com.pellark.App-1.1.0-full.nupkg
export APPIMAGE=$apps/Pellark.AppImage
unset APPDIR ARGV0 VELOPACK_DEBUG

# A wrong digest can never pass: the caller tries four times over 7 s and gives up.
# shellcheck disable=SC2001  # a regular expression, which ${var//} has not
wrong=$(sed "s/\"sha256\":\"[0-9a-f]*\"/\"sha256\":\"$(printf '%064d' 0)\"/" <<<"$descriptor")
out=$("$bin/ui_caller" "$wrong" 2>"$work/err")
rc=$?
check "a package that cannot pass ends the caller with status 1" [ "$rc" -eq 1 ]
check "after four attempts" [ "$(grep -c 'trying again' "$work/err")" -eq 3 ]
check "saying so" grep -q '^ui: the package did not pass its checks' <<<"$out"
check "the installed AppImage is untouched" grep -q '^# 1.0.0$' "$apps/Pellark.AppImage"
check "and the download is still there" [ -f "$package" ]

# Another process holds the install lock for about two seconds.
# shellcheck disable=SC2174  # $apps exists: the mode is for the one directory made here
mkdir -p -m 0700 "$apps/.pellark-updates"
flock "$apps/.pellark-updates/pellark-install.lock" sh -c "touch '$work/locked'; sleep 2" &
holder=$!
for _ in $(seq 100); do [ -e "$work/locked" ] && break; sleep 0.05; done
out=$("$bin/ui_caller" "$descriptor" 2>"$work/err")
rc=$?
check "a busy lock is waited out and the install ends the caller with status 0" [ "$rc" -eq 0 ]
check "after at least one retry" grep -q 'attempt 1); trying again' "$work/err"
check "identity and prepare answered" \
  [ "$(grep -c '^ui: \(identity {"result"\|prepared {"result"\)' <<<"$out")" -eq 2 ]
check "the new release is installed" cmp -s "$apps/Pellark.AppImage" "$work/new.AppImage"
for _ in $(seq 100); do [ -s "$work/relaunched" ] && break; sleep 0.05; done
check "and started with no arguments" grep -qx 'started with 0 arguments' "$work/relaunched"
check "the download is still there" [ -f "$package" ]
exit $status
