#!/bin/sh
# Packs the router programs, stripped, into DIR/tally-router-armv5te.tar.gz with bin/ and a
# SHA256SUMS list inside, and leaves the same list beside it as DIR/SHA256SUMS.
# The archive is reproducible: fixed order, times and owners.
# Usage: router-pack.sh STRIP DIR PROGRAM...
set -eu
strip=$1 dir=$2
shift 2
stage=$dir/pack
rm -rf "$stage"
mkdir -p "$stage/bin"
for p in "$@"; do
  "$strip" -o "$stage/bin/$(basename "$p")" "$p"
done
(cd "$stage" && sha256sum bin/* > SHA256SUMS)
tar -C "$stage" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner \
  -cf - SHA256SUMS bin | gzip -n9 > "$dir/tally-router-armv5te.tar.gz.tmp"
mv "$dir/tally-router-armv5te.tar.gz.tmp" "$dir/tally-router-armv5te.tar.gz"
cp "$stage/SHA256SUMS" "$dir/SHA256SUMS"
