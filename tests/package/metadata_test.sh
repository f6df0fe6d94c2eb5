#!/usr/bin/env bash
# The desktop entry, the AppStream files and the icons as a desktop and a software centre
# read them: each passes its format's validator, and every icon is a square PNG of the
# size its folder names.
#
# Usage: metadata_test.sh DESKTOP_FILE PACKAGING_BUILD_DIR
set -uo pipefail
desktop=$1
out=$2
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

desktop-file-validate "$desktop" && echo "ok: desktop-file-validate $(basename "$desktop")" \
    || fail "desktop-file-validate $(basename "$desktop")"
grep -qx 'Exec=qx-limiter-app' "$desktop" || fail "the desktop entry does not start qx-limiter-app"
icon=$(sed -n 's/^Icon=//p' "$desktop")

for metainfo in "$out"/*.metainfo.xml; do
    appstreamcli validate --no-net "$metainfo" && echo "ok: appstreamcli validate $(basename "$metainfo")" \
        || fail "appstreamcli validate $(basename "$metainfo")"
done
[[ $(ls "$out"/*.metainfo.xml | wc -l) -eq 2 ]] || fail "expected two AppStream files in $out"

count=0
for png in "$out"/icons/hicolor/*/apps/"$icon".png; do
    size=$(basename "$(dirname "$(dirname "$png")")")
    got=$(identify -format '%wx%h %[channels]' "$png")
    [[ $got == "$size srgba" || $got == "$size rgba" ]] || fail "$png is $got, not $size with alpha"
    count=$((count + 1))
done
[[ $count -ge 6 ]] && echo "ok: $count icon sizes" || fail "only $count icons named $icon"

exit $((failures > 0))
