#!/bin/sh
# SPDX-License-Identifier: MIT
# The three commands a user needs, as the README shows them: list, map by stable name, unmap.
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/by-id" "$dir/dev"
ln -s /dev/null "$dir/dev/ttyUSB4"
ln -s ../dev/ttyUSB4 "$dir/by-id/usb-Prolific_PL2303-if00-port0"
export TTYLINE_DEVICE_DIR="$dir/ports" TTYLINE_BY_ID_DIR="$dir/by-id"
unset TTYLINE_COM210 || true
fail() { echo "FAIL: $*"; exit 1; }

out=$("$tool" map COM210 "$dir/dev/ttyUSB4")
[ "$out" = "COM210 -> $dir/by-id/usb-Prolific_PL2303-if00-port0 ($dir/ports/COM210)" ] || fail "map: $out"
"$tool" | grep -q "^COM210 *$dir/ports/COM210 -> $dir/by-id/usb-Prolific_PL2303-if00-port0 -> /dev/null *directory" ||
    fail "list: $("$tool")"
"$tool" unmap COM210 >/dev/null || fail unmap
[ ! -e "$dir/ports/COM210" ] || fail "link left"
set +e
"$tool" unmap COM210 2>/dev/null; [ $? -eq 1 ] || fail "second unmap"
"$tool" map COM256 /dev/null 2>/dev/null; [ $? -eq 2 ] || fail "bad name"
"$tool" map COM210 2>/dev/null; [ $? -eq 2 ] || fail "missing device"
echo ok
