#!/bin/bash
# Importing into the vault through the dev host: password-manager exports as credential pages
# (duplicates, progress events, the index, one commit per import) and one markdown file as a
# page; judged by git, the files on disk, the events file and python3 opening the stored values.
# Usage: import_vault.sh PATH-TO-nuvrel-devhost PEERS-DIR
set -u
host="$1"
peers="$2"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
private_home
mkdir -p "$HOME"
unset DBUS_SESSION_BUS_ADDRESS
py=/usr/bin/python3
pw='pass phrase for tests'
vault="$work/vault"
ev="$work/events"

call() { "$host" call --vault "$vault" --password "$pw" "$@" 2>>"$work/host.log"; }
# import FILE FORMAT STRATEGY: the reply line; the events of this call alone are in $ev.
import() {
    : >"$ev"
    call --events "$ev" execute_import "$(jq -cn --arg p "$1" --arg f "$2" --arg s "$3" \
        '{filePath:$p, format:$f, duplicateStrategy:$s}')"
}
progress() { jq -c 'select(.event == "import-progress") | .payload' "$ev" | paste -sd' '; }
# Page files of the imports (the help pages left out), and their front matter by field.
imported_files() { find "$vault" -name '*.md' -not -path '*/.*' -not -path "$vault/help/*" | sort; }
field() { sed -n "s/^$2: //p" "$1" | head -n 1; }
commits() { git -C "$vault" log --format=%s | grep -c "^Update: $1 "$'\u2014'" " || true; }
read_page() { call read_page "$(jq -cn --arg p "${1#"$vault"/}" '{path:$p}')"; }
page_in() { grep -l "^title: $2\$" "$vault/$1"/*.md 2>/dev/null | head -n 1; }

# The master key of $vault in hex, unwrapped from vault.key by the outside libraries.
master_key_hex() {
    "$py" - "$vault/.securenotes/vault.key" "$pw" <<'PY'
import sys
from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
data = open(sys.argv[1], "rb").read()
kek = hash_secret_raw(sys.argv[2].encode(), data[1:17], time_cost=3, memory_cost=65536, parallelism=4,
                      hash_len=32, type=Type.ID)
print(AESGCM(kek).decrypt(data[17:29], data[29:], None).hex())
PY
}
call touch_activity '{}' >/dev/null || abort create "$(tail -n 5 "$work/host.log")"
key_hex=$(master_key_hex)
# open_values FILE: every "enc:v1:" line of the file opened by python3, one plaintext after another.
open_values() { "$py" "$peers/pages_secret_peer.py" open "$key_hex" "$1" | while read -r h; do
    [[ $h == FAIL ]] && echo FAIL || xxd -r -p <<<"$h"
done; }

# --- A value with a fence line stays inside its sealed block -------------------------------
printf 'Code,Password\n"x\n```",zq-pass-1\n' >"$work/fence.csv"
check fence-reply "$(import "$work/fence.csv" GenericCsv skip)" '{"imported":1,"skipped":0,"total":1}'
fence_page=$(page_in imported Untitled)
check_true fence-nowhere-in-clear '[[ -n $fence_page ]] && ! grep -rq zq-pass-1 --include="*.md" "$vault" &&
    ! git -C "$vault" log -p --all | grep -q zq-pass-1' "$(cat "$fence_page")"
want_body=$':::secret[Untitled]\nCode: x\n```\nPassword: zq-pass-1\n:::\n'
check fence-read-page "$(read_page "$fence_page" | jq -r .content)" "${want_body%$'\n'}"
check fence-peer-opens "$(open_values "$fence_page")" $'Code: x\n```\nPassword: zq-pass-1'

# --- 25 LastPass rows: progress, counts, one commit, searchable ----------------------------
lastpass() {  # lastpass FILE COUNT [TITLE-PREFIX [PASSWORD-PREFIX]]
    "$py" - "$@" <<'PY'
import csv, sys
path, n = sys.argv[1], int(sys.argv[2])
title = sys.argv[3] if len(sys.argv) > 3 else "Site "
secret = sys.argv[4] if len(sys.argv) > 4 else "pw-"
with open(path, "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["url", "username", "password", "totp", "extra", "name", "grouping", "fav"])
    for i in range(1, n + 1):
        w.writerow([f"https://s{i}.example", f"user{i}", f"{secret}{i}", "", "", f"{title}{i}", "Web", "0"])
PY
}
lastpass "$work/lp25.csv" 25 "Wombat " "first-pw-"
check lp25-reply "$(import "$work/lp25.csv" LastPass skip)" '{"imported":25,"skipped":0,"total":25}'
check lp25-progress "$(progress)" \
    '{"imported":10,"skipped":0,"total":25} {"imported":20,"skipped":0,"total":25} {"imported":25,"skipped":0,"total":25}'
check lp25-one-commit "$(commits 'Import 25 entries')" 1
check_true lp25-commit-holds-25-pages \
    '[[ $(git -C "$vault" show --format= --name-only HEAD | grep -c "^web/") == 25 ]]'
check lp25-found "$(call search_pages '{"query":"Wombat 17","scope":"all","includeAiMemory":false,"limit":5}' |
    jq -r '.[0].title')" "Wombat 17"
check_true lp25-sealed '! grep -rq first-pw- "$vault/web" && ! git -C "$vault" log -p | grep -q first-pw-'
declare -A id_of created_of
for f in "$vault"/web/*.md; do
    id_of[$f]=$(field "$f" id)
    created_of[$f]=$(field "$f" created_at)
done

check lp25-skip "$(import "$work/lp25.csv" LastPass skip)" '{"imported":0,"skipped":25,"total":25}'
check lp25-skip-no-commit "$(commits 'Import 0 entries')" 0
lastpass "$work/lp25b.csv" 25 "Wombat " "second-pw-"
check lp25-overwrite "$(import "$work/lp25b.csv" LastPass overwrite)" '{"imported":25,"skipped":0,"total":25}'
kept=0
for f in "$vault"/web/*.md; do
    [[ ${id_of[$f]:-} == "$(field "$f" id)" && ${created_of[$f]:-} == "$(field "$f" created_at)" ]] && kept=$((kept + 1))
done
check lp25-overwrite-keeps-id-and-created "$kept/$(ls "$vault"/web/*.md | wc -l)" "25/25"
w7=$(page_in web "Wombat 7")
check lp25-overwrite-body "$(read_page "$w7" | jq -r .content)" \
    $':::secret[Wombat 7]\nURL: https://s7.example\nUsername: user7\nPassword: second-pw-7\n:::'

# "import_as_new" beside Mail and Mail (2): Mail (3), then Mail (4).
for t in Mail 'Mail (2)'; do
    call create_page "$(jq -cn --arg t "$t" '{title:$t, folder:"mail", content:"x\n"}')" >/dev/null
done
printf 'url,username,password,totp,extra,name,grouping,fav\nu,a,p1,,,Mail,Mail,0\nu,b,p2,,,Mail,Mail,0\n' >"$work/mail.csv"
check as-new-reply "$(import "$work/mail.csv" LastPass import_as_new)" '{"imported":2,"skipped":0,"total":2}'
check as-new-titles "$(sed -n 's/^title: //p' "$vault"/mail/*.md | sort | paste -sd'|')" "Mail|Mail (2)|Mail (3)|Mail (4)"
m4=$(page_in mail 'Mail (4)')
check as-new-last-is-second-row "$(read_page "$m4" | jq -r .content)" $':::secret[Mail]\nURL: u\nUsername: b\nPassword: p2\n:::'

# --- Overwrite onto a page encrypted whole -------------------------------------------------
call create_page '{"title":"Vaulted","folder":"vaulted","content":"old words\n"}' >/dev/null
vp=$(page_in vaulted Vaulted)
call toggle_encryption "$(jq -cn --arg p "${vp#"$vault"/}" '{path:$p}')" >/dev/null
check_true whole-before '[[ $(field "$vp" encrypted) == true ]]' "$(cat "$vp")"
printf 'name,password,folder\nVaulted,fresh-whole-pw,vaulted\n' >"$work/whole.csv"
check whole-reply "$(import "$work/whole.csv" GenericCsv overwrite)" '{"imported":1,"skipped":0,"total":1}'
check whole-read-page "$(read_page "$vp" | jq -c '[.meta.encrypted, .content]')" \
    "$(jq -cn '[true, ":::secret[Vaulted]\nPassword: fresh-whole-pw\n:::\n"]')"
check_true whole-sealed '! grep -q fresh-whole-pw "$vp" && [[ $(open_values "$vp") == *"Password: fresh-whole-pw"* ]]'

# --- A folder no write could take: nothing written ----------------------------------------
printf 'url,username,password,totp,extra,name,grouping,fav\n' >"$work/bad.csv"
for i in 1 2 3 4 5; do printf 'u,me,p%s,,,Good %s,Fine,0\n' "$i" "$i" >>"$work/bad.csv"; done
printf 'u,me,p6,,,Odd,!!!,0\n' >>"$work/bad.csv"
before=$(imported_files | wc -l)
head_before=$(git -C "$vault" rev-parse HEAD)
check bad-folder "$(import "$work/bad.csv" LastPass skip)" '{"Page":"invalid folder name: path cannot be empty"}'
check_true bad-folder-nothing-written '[[ $(imported_files | wc -l) == "$before" && ! -e "$vault/fine" &&
    $(git -C "$vault" rev-parse HEAD) == "$head_before" && ! -s "$ev" ]]'

# A write that fails half way: the pages written before it are indexed and recorded; the reply is
# the error.
printf 'not a folder\n' >"$vault/blocked"
printf 'url,username,password,totp,extra,name,grouping,fav\n' >"$work/late.csv"
for i in 1 2 3; do printf 'u,me,p%s,,,Early %s,Early,0\n' "$i" "$i" >>"$work/late.csv"; done
printf 'u,me,p4,,,Late,Blocked,0\nu,me,p5,,,After,Early,0\n' >>"$work/late.csv"
check_true late-failure-reply '[[ $(import "$work/late.csv" LastPass skip | jq -r .Page) == "I/O error: "* ]]'
check late-failure-kept "$(ls "$vault"/early/*.md | wc -l) $(commits 'Import 3 entries') $(progress)" "3 1 "
check late-failure-found "$(call search_pages '{"query":"Early 2","scope":"all","includeAiMemory":false,"limit":5}' |
    jq -r '.[0].title')" "Early 2"

# --- No vault open -------------------------------------------------------------------------
check no-vault "$("$host" call execute_import "$(jq -cn --arg p "$work/lp25.csv" \
    '{filePath:$p, format:"LastPass", duplicateStrategy:"skip"}')" 2>/dev/null)" '{"Page":"Vault not open"}'

# --- One markdown file: the preview --------------------------------------------------------
md_preview() { call preview_markdown_import "$(jq -cn --arg p "$1" '{filePath:$p}')"; }
mkdir -p "$work/md"
# name|file name|content (printf %b)|a jq test of the reply
md_cases=(
    'front-matter|plan.md|---\ntitle: Plan A\nfolder: work/q1\ntags: [red, 7, blue]\n---\n# Other\nsome words here\n|.title == "Plan A" and .suggested_folder == "work/q1" and .tags == ["red","blue"] and .has_frontmatter and .word_count == 5 and .content_preview == "# Other\nsome words here\n" and .warnings == [] and (.duplicate_exists | not)'
    'invalid-yaml|bad.md|---\ntitle: [open\n---\n  # Heading Here  \n|.has_frontmatter and .title == "Heading Here" and .suggested_folder == "general" and .tags == []'
    'heading|head.md|## Not this\n# The Title\ntext\n|(.has_frontmatter | not) and .title == "The Title"'
    'never-closed|open.md|---\ntitle: X\n|(.has_frontmatter | not) and .title == "open" and .content_preview == "---\ntitle: X\n"'
    'upper-extension|Upper.MD|plain text\n|.title == "Upper" and .word_count == 2'
    'warnings|warn.md|```\n:::secret[k]\n```\n![a](_media/x.png)\n|.has_secrets and .has_media_refs and (.warnings | length == 2) and (.warnings[0] | endswith("values will be encrypted on import")) and (.warnings[1] | startswith("Contains _media/ image references \u2014"))'
    'duplicate|dup.md|---\ntitle: wombat 3\nfolder: WEB\n---\n|.duplicate_exists and .warnings == ["A page with this title already exists in the target folder"]'
)
for row in "${md_cases[@]}"; do
    IFS='|' read -r name file content test <<<"$row"
    printf '%b' "$content" >"$work/md/$file"
    got=$(md_preview "$work/md/$file")
    check_true "md-preview-$name" 'jq_holds "$test" <<<"$got" >/dev/null' "$got"
done
head -c 5242880 /dev/zero | tr '\0' 'a' >"$work/md/max.md"
check md-preview-5mib-accepted "$(md_preview "$work/md/max.md" | jq -r '.word_count, (.content_preview | length)' | paste -sd' ')" "1 500"
printf 'a' >>"$work/md/max.md"
check md-preview-one-more-refused "$(md_preview "$work/md/max.md")" \
    '{"Import":"Parse error: File too large (5.0 MB). Maximum is 5 MB."}'
printf 'a\0b' >"$work/md/zero.md"
check md-preview-zero-byte "$(md_preview "$work/md/zero.md")" \
    '{"Import":"Parse error: File contains null bytes '$'\u2014'' appears to be binary"}'
printf 'x' >"$work/md/x.txt"
check md-preview-txt "$(md_preview "$work/md/x.txt")" \
    '{"Import":"unexpected file extension '"'"'.txt'"'"' for Markdown import"}'
check md-preview-no-vault "$("$host" call preview_markdown_import "$(jq -cn --arg p "$work/md/head.md" '{filePath:$p}')" \
    2>/dev/null)" '{"Page":"Vault not open"}'

# --- One markdown file: the import ---------------------------------------------------------
md_import() { call import_markdown_page "$(jq -cn --arg p "$1" --arg t "$2" --arg f "$3" --argjson g "$4" \
    '{filePath:$p, title:$t, folder:$f, tags:$g}')"; }
printf -- '---\ntitle: From File\ntags: [gone]\n---\n# Notes\n:::secret[Login]\npassword: md-block-pw\n:::\n' \
    >"$work/md/block.md"
got=$(md_import "$work/md/block.md" "Given Title" notes/md '["x","y"]')
bp="$vault/$(jq -r .path <<<"$got")"
check md-import-reply "$(jq -c '[.meta.title, .meta.folder, .meta.tags, .content]' <<<"$got")" \
    "$(jq -cn '["Given Title", "notes/md", ["x","y"], "# Notes\n:::secret[Login]\npassword: md-block-pw\n:::\n"]')"
check_true md-import-block-sealed '! grep -q md-block-pw "$bp" && ! grep -q "From File\|gone" "$bp" &&
    [[ $(field "$bp" encrypted) == false && $(open_values "$bp") == "password: md-block-pw" ]]' "$(cat "$bp")"
check md-import-commit "$(commits 'Import: Given Title')" 1
check md-import-found "$(call search_pages '{"query":"Given Title","scope":"all","includeAiMemory":false,"limit":5}' |
    jq -r '.[0].path')" "${bp#"$vault"/}"

pem_body=$(openssl genpkey -algorithm ed25519 2>/dev/null)
printf '# Server\n\n%s\n' "$pem_body" >"$work/md/key.md"
got=$(md_import "$work/md/key.md" "Server key" notes '[]')
kp="$vault/$(jq -r .path <<<"$got")"
check_true md-import-pem-whole '[[ $(field "$kp" encrypted) == true && $(field "$kp" auto_encrypted) == true ]] &&
    ! grep -q BEGIN "$kp" && ! git -C "$vault" log -p --all | grep -q BEGIN' "$(cat "$kp")"
check_true md-import-pem-reply '[[ $(jq -r .content <<<"$got") == *"BEGIN PRIVATE KEY"* ]] &&
    [[ $(open_values "$kp") == *"BEGIN PRIVATE KEY"* ]]'
check md-import-too-large "$(md_import "$work/md/max.md" Big notes '[]')" \
    '{"Import":"Parse error: File too large (5.0 MB). Maximum is 5 MB."}'
check md-import-bad-folder "$(md_import "$work/md/head.md" T '' '[]')" \
    '{"Page":"invalid folder name: path cannot be empty"}'

# --- 10,000 rows in one import -------------------------------------------------------------
vault="$work/big"
call touch_activity '{}' >/dev/null || abort create-big
key_hex=$(master_key_hex)
lastpass "$work/lp10k.csv" 10000 "Row " "big-pw-"
check big-reply "$(import "$work/lp10k.csv" LastPass skip)" '{"imported":10000,"skipped":0,"total":10000}'
check big-events "$(jq -c 'select(.event == "import-progress") | .payload' "$ev" | sed -n '1p;$p;$=' | paste -sd' ')" \
    '{"imported":10,"skipped":0,"total":10000} {"imported":10000,"skipped":0,"total":10000} 1000'
check big-one-commit "$(commits 'Import 10000 entries') $(git -C "$vault" show --format= --name-only HEAD | grep -c '^web/')" "1 10000"
opened=0
for i in 1 777 5000 9999 10000; do
    f=$(grep -l "^title: Row $i\$" "$vault"/web/*.md)
    [[ $(open_values "$f") == "URL: https://s$i.example"$'\n'"Username: user$i"$'\n'"Password: big-pw-$i" ]] && opened=$((opened + 1))
done
check big-sampled-pages-open "$opened" 5
check_true big-no-password-in-clear '! grep -rq big-pw- "$vault/web"'

finish
