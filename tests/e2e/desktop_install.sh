#!/bin/bash
# tools/install-desktop in a private home, judged by desktop-file-validate, the shell's PATH and
# the X server: `nuvrel` runs from ~/.local/bin, the menu entry is valid and names an icon of the
# theme, and the window its Exec line starts carries the class the entry names.
# Usage: desktop_install.sh PATH-TO-nuvrel SOURCE_DIR
set -u
bin="$1" source_dir="$2"
source "$(dirname "${BASH_SOURCE[0]}")/desktop_lib.sh"
work_dir
private_home run
export WEBKIT_DISABLE_COMPOSITING_MODE=1

"$source_dir/tools/install-desktop" "$bin" >"$work/install.log" 2>&1 || abort install "$(cat "$work/install.log")"
"$source_dir/tools/install-desktop" "$bin" >>"$work/install.log" 2>&1 || abort "install again" "$(cat "$work/install.log")"
entry="$XDG_DATA_HOME/applications/nuvrel.desktop"
check "on PATH" "$(PATH="$HOME/.local/bin:/usr/bin:/bin" nuvrel --version)" "$("$bin" --version)"
check "link to the program" "$(readlink -f "$HOME/.local/bin/nuvrel")" "$(readlink -f "$bin")"
out=$(desktop-file-validate "$entry" 2>&1)
check_true "entry valid" '[ $? -eq 0 ] && ! grep -q error: <<<"$out"' "$out"
field() { sed -n "s/^$1=//p" "$entry"; }
check "entry's Exec" "$(field Exec)" "\"$HOME/.local/bin/nuvrel\""
icon=$(field Icon)
for size in 96 192; do
  png="$XDG_DATA_HOME/icons/hicolor/${size}x${size}/apps/$icon.png"
  check "icon ${size}px" "$(file -b "$png" | cut -d, -f1-2)" "PNG image data, $size x $size"
done

# The entry's command, as the menu runs it, opens the window that the entry claims.
own_display
start_wm || exit 1
eval "set -- $(field Exec)"
"$@" >"$work/window.log" 2>&1 &
pid=$!
w=$(find_window)
[ -n "$w" ] || abort window "$(tail -5 "$work/window.log")"
class=$(xprop -id "$w" WM_CLASS | sed -n 's/.*= "\([^"]*\)", "\([^"]*\)"/\2/p')
check "window class" "$class" "$(field StartupWMClass)"
finish
