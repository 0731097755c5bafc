#!/usr/bin/env bash
# Unpacks a Debian package into DIR without installing it, for a development package that cannot
# be installed beside its native twin (libsquashfuse-dev is not Multi-Arch: same). Downloads
# with apt-get; does nothing when DIR already holds that version.
#
#   scripts/unpack-deb.sh PACKAGE[:ARCH] DIR      e.g. libsquashfuse-dev:arm64 build-arm64/foreign
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 PACKAGE[:ARCH] DIR" >&2; exit 2; }
package=$1
dir=$2
version=$(apt-cache policy "$package" | sed -n 's/^ *Candidate: //p')
if [ -z "$version" ] || [ "$version" = "(none)" ]; then
  echo "unpack-deb: apt knows no $package (dpkg --add-architecture, apt-get update?)" >&2
  exit 1
fi
stamp="$dir/.unpacked-${package//[:\/]/_}"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ]; then
  exit 0
fi
mkdir -p "$dir"
work=$(mktemp -d "$dir/.download.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
# apt's download user must be able to write the directory.
chmod 0755 "$work"
# A failed download is told by the missing package below; grep finding no other line is no failure.
(cd "$work" && { apt-get download -q "$package=$version" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true; })
deb=$(find "$work" -maxdepth 1 -name '*.deb' -print -quit)
[ -n "$deb" ] || { echo "unpack-deb: apt-get download $package=$version gave no package" >&2; exit 1; }
dpkg-deb -x "$deb" "$dir"
echo "$version" >"$stamp"
echo "unpack-deb: $package $version unpacked into $dir"
