#!/usr/bin/env bash
# Installs a built tree into a temporary prefix, lists what it installed and
# checks it as a desktop would read it: the desktop entry and the AppStream
# metadata validate, they name the installed program, icon and entry, every
# icon is the size its folder names, and the installed program starts (and
# ends with exit code 101 without a display).
# Usage: scripts/check-install.sh <build folder>
set -euo pipefail
build=$1
id=com.dravik.orvex
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

echo "== install into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)

fail() { echo "FAIL install: $*" >&2; exit 1; }
share=$prefix/share
entry=$share/applications/$id.desktop
metainfo=$share/metainfo/$id.metainfo.xml
for f in bin/karvelo share/doc/karvelo/README.md share/doc/karvelo/third_party_notices.md \
         share/icons/hicolor/scalable/apps/$id.svg share/icons/hicolor/symbolic/apps/$id-symbolic.svg; do
  [ -f "$prefix/$f" ] || fail "$f is missing"
done
[ -x "$prefix/bin/karvelo" ] || fail "bin/karvelo is not executable"

# Both validate without a single remark, hints and pedantic notes included.
report=$(desktop-file-validate "$entry" 2>&1) && [ -z "$report" ] ||
  { echo "$report"; fail "the desktop entry does not validate cleanly"; }
report=$(appstreamcli validate --no-net --pedantic --no-color "$metainfo" 2>&1) && ! grep -q '^[EWIP]: ' <<<"$report" ||
  { echo "$report"; fail "the AppStream metadata does not validate cleanly"; }

# What the entry and the metadata name is what was installed.
key() { sed -n "s/^$1=//p" "$entry" | head -1; }
program=$(key Exec | cut -d' ' -f1)
[ -x "$prefix/bin/$program" ] || fail "Exec names $program, which is not installed"
[ "$(key Icon)" = "$id" ] || fail "Icon is $(key Icon), not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "the metadata does not launch $id.desktop"
grep -q "<binary>$program</binary>" "$metainfo" || fail "the metadata does not provide $program"

# Every PNG is the size of its folder; the usual sizes are all there.
for size in 16 24 32 48 64 128 256 512; do
  [ -f "$share/icons/hicolor/${size}x${size}/apps/$id.png" ] || fail "no ${size}x${size} icon"
done
while IFS= read -r png; do
  folder=$(basename "$(dirname "$(dirname "$png")")")
  actual=$(identify -format '%wx%h' "$png")
  [ "$actual" = "$folder" ] || fail "${png#"$prefix"/} is $actual"
done < <(find "$share/icons" -name '*.png')
for svg in "$share/icons/hicolor/scalable/apps/$id.svg" "$share/icons/hicolor/symbolic/apps/$id-symbolic.svg"; do
  rsvg-convert -w 16 -h 16 "$svg" >/dev/null || fail "${svg#"$prefix"/} is not a readable SVG"
done

set +e
env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/$program" >/dev/null 2>&1
rc=$?
set -e
[ "$rc" -eq 101 ] || fail "the installed program without a display ended with $rc, expected 101"
echo "ok   installed files validate and match their names and sizes"
