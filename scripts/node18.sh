#!/usr/bin/env bash
# Prints the path of an official Node.js 18.20.4 (the version a fresh Debian 12
# has), taken from the npm registry's node-linux-<arch> package, so that the
# test run can hold the page's tools to it beside the machine's own node.
# The package is kept in a cache between runs and checked against its pinned
# integrity hash every time before it is unpacked; nothing is installed
# system-wide. Prints nothing and exits 0 on a processor with no such package.
set -euo pipefail
cd "$(dirname "$0")/.."

version=18.20.4
case "$(uname -m)" in
  x86_64) arch=x64; integrity=R0uJgrj1mEU6h0NiypqrDenjo1w/viS/QKwB4zZCosvu/Z7ZRJU+4VVgnVy2t82qgkRVN8ZsBDImbkBI3czUrQ== ;;
  aarch64) arch=arm64; integrity=Ktu694ksUXFRJkjKVDWu0+36uZ8/86p06Yx/vPBB2apZQl/bUhHZO4KRJikGquIb9S40modl7SkPy0yHgix0/Q== ;;
  *) echo "no Node.js $version package for $(uname -m)" >&2; exit 0 ;;
esac

cache="${XDG_CACHE_HOME:-$HOME/.cache}/morvex"
tarball="$cache/node-linux-$arch-$version.tgz"
dest="build/node-$version"

digest() { openssl dgst -sha512 -binary "$1" | base64 -w0; }

if [ ! -f "$tarball" ] || [ "$(digest "$tarball")" != "$integrity" ]; then
  mkdir -p "$cache"
  work=$(mktemp -d "$cache/fetch-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "node-linux-$arch@$version" > /dev/null)
  if [ "$(digest "$work/node-linux-$arch-$version.tgz")" != "$integrity" ]; then
    echo "node-linux-$arch@$version does not match its pinned integrity hash" >&2
    exit 1
  fi
  mv "$work/node-linux-$arch-$version.tgz" "$tarball"
fi

# Unpacked afresh from the checked package on every run.
rm -rf "$dest"
mkdir -p "$dest"
tar -xzf "$tarball" -C "$dest" --strip-components=1 package/bin/node
"$dest/bin/node" --version > /dev/null
echo "$PWD/$dest/bin/node"
