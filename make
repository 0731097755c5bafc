#!/bin/sh
# The README's commands on a machine that may have nothing but a shell and apt: installs the
# Debian packages the named targets need (make among them), then runs make with the same
# arguments.   ./make demo   ./make test   ./make bench   ...
set -e
cd "$(dirname "$0")"
targets=
for arg in "$@"; do
  case $arg in
    -* | *=*) ;;
    *) targets="$targets $arg" ;;
  esac
done
# shellcheck disable=SC2086  # one word per target
scripts/install-deps.sh ${targets:-test}
exec make "$@"
