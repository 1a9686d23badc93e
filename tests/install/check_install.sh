#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build tree into a scratch directory (DESTDIR) and checks what a user and a
# packager get: every file in its place, the icons at their sizes and inside the program, the
# programs running from there with the installed library, a C program built against
# ttyline.pc, and the desktop entry, the AppStream metadata and the manual pages passing their
# validators.
#   check_install.sh BUILD_DIR PREFIX LIBDIR APP_ID WITH_APP(0|1) PROBE_SOURCE
set -euo pipefail
build=$1 prefix=$2 libdir=$3 app_id=$4 with_app=$5 probe=$6

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" >"$stage/install.log"
root=$stage$prefix
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

expected=(
    bin/kestrel-demo-device bin/ttyline-ports
    "$libdir/libttyline.so.1" include/ttyline.h "$libdir/pkgconfig/ttyline.pc"
    share/man/man1/kestrel-demo-device.1.gz share/man/man1/ttyline-ports.1.gz
    share/man/man3/ttyline.3.gz
    share/doc/kestrel/copyright share/doc/kestrel/changelog.gz
)
if [ "$with_app" = 1 ]; then
    expected+=(
        bin/kestrel share/man/man1/kestrel.1.gz share/applications/kestrel.desktop
        "share/metainfo/$app_id.metainfo.xml" share/icons/hicolor/scalable/apps/kestrel.svg
        share/mime/packages/kestrel.xml
    )
    for size in 16 32 48 256; do
        expected+=("share/icons/hicolor/${size}x${size}/apps/kestrel.png")
    done
fi
for f in "${expected[@]}"; do
    [ -f "$root/$f" ] || fail "missing $prefix/$f"
done
for call in IO_Read IO_WaitForCompletion; do
    [ "$(readlink "$root/share/man/man3/$call.3.gz")" = ttyline.3.gz ] ||
        fail "man $call does not lead to ttyline(3)"
done
[ "$(readlink "$root/$libdir/libttyline.so")" = libttyline.so.1 ] ||
    fail "$prefix/$libdir/libttyline.so is not the development link to libttyline.so.1"

# A PNG's width and height are the big-endian words at bytes 16 and 20.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $1*2^24+$2*2^16+$3*2^8+$4 "x" $5*2^24+$6*2^16+$7*2^8+$8}'; }
if [ "$with_app" = 1 ]; then
    for size in 16 32 48 256; do
        icon=$root/share/icons/hicolor/${size}x${size}/apps/kestrel.png
        [ -f "$icon" ] && [ "$(png_size "$icon")" != "${size}x${size}" ] &&
            fail "$icon is $(png_size "$icon"), not ${size}x${size}"
    done
fi

# The program carries the icon that its window and About box show: the 48-pixel picture, byte
# for byte, among its resources, in the built program and in the installed one. (A resource
# that only a static library holds is dropped at the final link when nothing names it.)
hex_of() { od -An -v -tx1 "$1" | tr -d ' \n'; }
if [ "$with_app" = 1 ]; then
    icon48=$(hex_of "$root/share/icons/hicolor/48x48/apps/kestrel.png")
    for program in "$build/kestrel/app/kestrel" "$root/bin/kestrel"; do
        [ "$(hex_of "$program" | grep -cF "$icon48")" -gt 0 ] ||
            fail "$program does not carry the program's icon"
    done
fi

# The programs run from where they were installed and take the installed library.
run_installed() {
    local program=$root/bin/$1
    shift
    local out
    out=$(env -u LD_LIBRARY_PATH "$program" "$@" 2>&1) || { fail "$program $* failed: $out"; return; }
    echo "$out" | head -n1
}
# check_links_installed_library FILE [LIBRARY_PATH]
check_links_installed_library() {
    local lib search=(-u LD_LIBRARY_PATH)
    [ $# -gt 1 ] && search=("LD_LIBRARY_PATH=$2")
    lib=$(env "${search[@]}" ldd "$1" | awk '/libttyline/ {print $3}')
    [ -n "$lib" ] && [ "$(readlink -f "$lib")" = "$(readlink -f "$root/$libdir/libttyline.so.1")" ] ||
        fail "$1 takes libttyline from '${lib:-nowhere}', not from the installed tree"
}
[ "$(run_installed kestrel-demo-device --version)" = "kestrel-demo-device $(sed -n 's/^Version: //p' "$root/$libdir/pkgconfig/ttyline.pc")" ] ||
    fail "kestrel-demo-device --version does not print the version"
run_installed ttyline-ports --help | grep -q '^Usage: ttyline-ports' || fail "ttyline-ports --help"
if [ "$with_app" = 1 ]; then
    run_installed kestrel --version | grep -q '^Kestrel ' || fail "kestrel --version"
    check_links_installed_library "$root/bin/kestrel"
fi

# A C program built as a user would build it, against the installed ttyline.pc.
export PKG_CONFIG_PATH=$root/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=
flags=$(pkg-config --cflags --libs ttyline) || fail "pkg-config does not know ttyline"
if cc -std=c11 -Wall -Wextra -Werror -o "$stage/probe" "$probe" $flags; then
    check_links_installed_library "$stage/probe" "$root/$libdir"
    LD_LIBRARY_PATH=$root/$libdir "$stage/probe" || fail "the probe program failed"
else
    fail "the probe program does not build with: $flags"
fi

# Validators: each must pass without a complaint.
validate() {
    local out
    out=$("$@" 2>&1) && [ -z "$(echo "$out" | grep -v '^✔\|^$\|^Validation was successful')" ] ||
        fail "$*: $out"
}
# As lintian reads a manual page: groff's warnings on standard error.
for page in "$root"/share/man/man*/*.gz; do
    [ -L "$page" ] && continue
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
        "$page" 2>&1 >/dev/null) || fail "man cannot format $page"
    [ -z "$warnings" ] || fail "$page: $warnings"
done
if [ "$with_app" = 1 ]; then
    validate desktop-file-validate "$root/share/applications/kestrel.desktop"
    # Remarks of the information level (a made-up domain, a plain http address) pass.
    out=$(appstreamcli validate --no-net "$root/share/metainfo/$app_id.metainfo.xml" 2>&1) ||
        fail "appstreamcli validate: $out"
fi

# Settings files open in Kestrel from a file manager: the MIME database built from the installed
# type gives *.kses its type, the desktop entry takes that type, and the metadata names it.
if [ "$with_app" = 1 ]; then
    mime=$stage/mime
    mkdir -p "$mime/packages"
    cp "$root/share/mime/packages/kestrel.xml" "$mime/packages/"
    if out=$(XDG_DATA_HOME=$stage update-mime-database "$mime" 2>&1) && [ -z "$out" ]; then
        grep -qx '50:application/x-kestrel-settings:\*\.kses' "$mime/globs2" ||
            fail "the MIME database gives *.kses no type: $(cat "$mime/globs2")"
        grep -q '<comment>Kestrel settings file</comment>' \
            "$mime/application/x-kestrel-settings.xml" || fail "the MIME type has no comment"
    else
        fail "update-mime-database: $out"
    fi
    grep -qx 'MimeType=application/x-kestrel-settings;' \
        "$root/share/applications/kestrel.desktop" || fail "the desktop entry takes no settings files"
    metainfo=$root/share/metainfo/$app_id.metainfo.xml
    for want in '<project_license>MIT</project_license>' \
        '<mediatype>application/x-kestrel-settings</mediatype>' \
        '<url type="homepage">https://' '<image type="source">https://'; do
        grep -qF "$want" "$metainfo" || fail "the AppStream metadata lacks $want"
    done
fi
grep -qx 'License: MIT' "$root/share/doc/kestrel/copyright" || fail "the copyright file names no MIT licence"

if [ $failures -ne 0 ]; then
    echo "$failures check(s) of the installed tree failed"
    exit 1
fi
echo "installed tree complete: ${#expected[@]} files, programs, pkg-config probe and validators"
