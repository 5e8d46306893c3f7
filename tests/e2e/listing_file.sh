#!/bin/bash
# The page listing kept between runs, through the dev host: in the vault's private folder, which
# git itself leaves out, and nothing in the user's cache folder; the file an earlier version kept
# there for this vault goes (the folder with it once empty), anything else there stays. Judged
# by git, stat and CPython's FNV-1a of the folder's path (the earlier file's name).
# Usage: listing_file.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
private_home run
unset XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS
pw='pass phrase for tests'
vault="$work/vault" old="$HOME/.cache/nuvrel"
call() { "$host" call --vault "$vault" --password "$pw" "$@" >/dev/null 2>>"$work/host.log"; }
new_vault "$vault"
call create_page '{"title":"Kept","folder":"general","content":"a body\n"}' || abort page
kept="$vault/.securenotes/page-listing"
# Written beside the run on a thread of its own: a run that ends first leaves it to the next one.
until_true "call list_pages '{}'; [ -s '$kept' ]" 120 0.2 || abort listing-file-written "$(ls -la "$vault/.securenotes")"
check listing-file-owner-only "$(stat -c %a "$kept")" 600
check_true nothing-in-the-cache-folder "[ ! -e '$old' ]" "$(ls -laR "$HOME/.cache" 2>&1)"
check_true git-ignores-it "git -C '$vault' check-ignore -q .securenotes/page-listing"
check git-status-clean "$(git -C "$vault" status --porcelain)" ""
check git-tracks-nothing-private "$(git -C "$vault" ls-files .securenotes)" ""

# The name an earlier version gave this vault's file in the cache folder.
old_file="$old/$(/usr/bin/python3 -c '
import os, sys
h = 0xcbf29ce484222325
for b in os.fsencode(os.path.normpath(os.path.abspath(sys.argv[1]))):
    h = ((h ^ b) * 0x100000001b3) % 2**64
print("listing-%016x" % h)' "$vault")"
plant() { mkdir -p "$old" && cp "$kept" "$old_file" && chmod 600 "$old_file"; }
plant
echo "mine" >"$old/notes.txt"
call list_pages '{}'
check_true earlier-file-removed "[ ! -e '$old_file' ]" "$(ls -la "$old")"
check other-file-kept "$(cat "$old/notes.txt" 2>&1)" mine
rm "$old/notes.txt"
plant
call list_pages '{}'
check_true emptied-folder-removed "[ ! -e '$old' ]" "$(ls -la "$old" 2>&1)"
# A file of the user's under that name is no file of ours.
mkdir -p "$old" && echo "not a listing" >"$old_file" && chmod 600 "$old_file"
call list_pages '{}'
check foreign-file-kept "$(cat "$old_file" 2>&1)" "not a listing"
finish
