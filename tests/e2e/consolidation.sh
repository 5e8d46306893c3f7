#!/bin/bash
# Credential consolidation through the dev host: the preview by site, a test run, the real run
# and hostile plans, judged by the files, git and python-cryptography opening the stored values.
# Usage: consolidation.sh PATH-TO-nuvrel-devhost PATH-TO-pages_secret_peer.py
set -u
host="$1"
peer="$2"
py=/usr/bin/python3
# The work folder, its vault and password, a private home and master_key_hex.
source "$(dirname "${BASH_SOURCE[0]}")/api_lib.sh"
mkdir -p "$vault"
call() { "$host" call --vault "$vault" --password "$pw" "$@" 2>>"$work/host.log"; }
# Every stored value of a file, opened by the peer, one plaintext after another.
opened() { "$py" "$peer" open "$key_hex" "$1" | xxd -r -p; }
sums() { (cd "$vault" && find imports onlyblocks -type f -print0 2>/dev/null | sort -z | xargs -0 sha256sum); }
page() { jq -cn --arg t "$1" --arg f "$2" --arg c "$3" '{title:$t, folder:$f, content:$c}'; }
values=(Dbx-Value-1 Gh-Value-2 Mail-Value-3 Pr-Value-4 Gh-Value-5 In-Value-6)

# --- The vault: imported pages, one with notes, a loose file and a whole-body encrypted page --
call create_page "$(page Dropbox imports $'Shared with family.\n\n:::secret[dropbox]\nurl: https://dropbox.com/login\npassword: Dbx-Value-1\n:::\n')" \
    create_page "$(page 'GitHub work' imports $':::secret[github]\nurl: HTTPS://GitHub.com:443/x\npassword: Gh-Value-2\n:::\n')" \
    create_page "$(page 'Mail notes' imports $'Imported from LastPass\n\n:::secret[mail]\nwebsite: mail.example.org\npassword: Mail-Value-3\n:::\n')" \
    create_page "$(page Printer imports $':::secret[printer]\npin: Pr-Value-4\n:::\n')" \
    create_page "$(page 'GitHub home' onlyblocks $':::secret[github]\nsite: github.com\npassword: Gh-Value-5\n:::\n')" \
    create_page "$(page Intranet onlyblocks $':::secret[intranet]\nurl: http://intranet\npassword: In-Value-6\n:::\n')" \
    create_page "$(page mail.example.org credentials $'Old mail notes: ask IT.\n')" >"$work/created" ||
    abort vault-setup "$(tail -3 "$work/host.log")"
mapfile -t paths < <(jq -r .path "$work/created")
mail_page=${paths[6]}
call toggle_encryption "$(jq -cn --arg p "$mail_page" '{path:$p}')" >/dev/null || abort encrypt-mail-page
printf ':::secret[loose]\npassword: Loose-Value-7\n:::\nfav: 1\n' >"$vault/imports/loose.md"
key_hex=$(master_key_hex)
before=$(sums)

# --- Preview --------------------------------------------------------------------------------
plan=$(call utility_consolidate_preview '{"sourceFolders":["imports","onlyblocks"]}')
check preview-domains "$(jq -c '[.groups[].domain]' <<<"$plan")" \
    '["dropbox.com","github.com","intranet","mail.example.org","other"]'
check preview-counts "$(jq -c '[.total_secrets, .total_pages_scanned, ([.groups[].entries[]] | length)]' <<<"$plan")" '[6,6,6]'
check preview-github-entries "$(jq -c '[.groups[1].entries[] | [.page_title, .label]] | sort' <<<"$plan")" \
    '[["GitHub home","github"],["GitHub work","github"]]'
check preview-updated-at "$(jq '[.groups[].entries[].updated_at | endswith("+00:00")] | all' <<<"$plan")" true
leaked=0
for v in "${values[@]}"; do [[ "$plan" == *"$v"* ]] && leaked=1; done
check preview-holds-no-value "$leaked" 0
check preview-folder-case "$(call utility_consolidate_preview '{"sourceFolders":["Imports"]}')" \
    '{"groups":[],"total_secrets":0,"total_pages_scanned":0}'
check preview-needs-folders "$(call utility_consolidate_preview '{}' | jq -r 'type')" string

# --- Test mode: one group into the scratch folder, nothing else touched ---------------------------
args=$(jq -cn --argjson p "$plan" '{plan:$p, targetFolder:"", sourceFolders:["imports","onlyblocks"], testMode:true, testLimit:1}')
got=$(call --events "$work/test-events" utility_consolidate_execute "$args")
check test-result "$got" \
    '{"pages_created":1,"pages_merged":0,"secrets_moved":1,"source_pages_deleted":0,"source_folders_deleted":[],"folders_created":["_consolidate-test"]}'
check test-one-page "$(find "$vault/_consolidate-test" -type f | wc -l)" 1
check test-sources-unchanged "$(sums)" "$before"
check test-events "$(jq -c 'select(.event=="consolidate-progress") | .payload | [.current,.total,.current_domain]' "$work/test-events" | paste -sd' ')" \
    '[1,1,"dropbox.com"] [1,1,"Done"]'

# --- The run ------------------------------------------------------------------------------
commits_before=$(git -C "$vault" rev-list --count HEAD)
args=$(jq -cn --argjson p "$plan" '{plan:$p, targetFolder:"", sourceFolders:["imports","onlyblocks"]}')
got=$(call --events "$work/events" utility_consolidate_execute "$args")
check run-result "$got" \
    '{"pages_created":4,"pages_merged":1,"secrets_moved":6,"source_pages_deleted":5,"source_folders_deleted":["onlyblocks"],"folders_created":[]}'
check run-events "$(jq -c 'select(.event=="consolidate-progress") | .payload | [.current,.total,.current_domain]' "$work/events" | paste -sd' ')" \
    '[1,5,"dropbox.com"] [2,5,"github.com"] [3,5,"intranet"] [4,5,"mail.example.org"] [5,5,"other"] [5,5,"Done"]'
check run-removes-onlyblocks "$([[ -e "$vault/onlyblocks" ]] && echo kept || echo gone)" gone

gh=$(grep -lx 'title: github.com' "$vault"/credentials/*.md)
check github-one-page "$(wc -w <<<"$gh")" 1
gh_body=$(awk 'n==2; /^---$/ && n<2 {n++}' "$gh")
check github-opening "$(head -1 <<<"$gh_body")" 'Credentials for **github.com**.'
check github-tagged "$(sed -n '/^tags:/,/^[a-z_]*:/p' "$gh" | grep -c -- '- consolidated')" 1
check github-sections "$(grep -c '^### From: ' <<<"$gh_body") $(grep -c '^### From: GitHub work$' <<<"$gh_body") $(grep -c '^### From: GitHub home$' <<<"$gh_body")" '2 1 1'
check github-no-clear-value "$(grep -c -e Gh-Value-2 -e Gh-Value-5 "$gh")" 0
check github-values-sealed "$(opened "$gh" | grep -c -e 'password: Gh-Value-2' -e 'password: Gh-Value-5')" 2

# The source with notes and the loose file stay exactly as they were.
dropbox=${paths[0]}
check notes-source-kept "$(cd "$vault" && sha256sum "$dropbox" imports/loose.md)" "$(grep -F -e "$dropbox" -e imports/loose.md <<<"$before")"

# --- History: one change, deleting exactly the five merged sources ------------------------------
check one-change "$(( $(git -C "$vault" rev-list --count HEAD) - commits_before ))" 1
check change-title "$(git -C "$vault" log -1 --format=%s | grep -c '^Update: Consolidate credentials ')" 1
deleted=$(git -C "$vault" show --format= --name-status HEAD | awk '$1=="D"{print $2}' | sort)
check deletes-five-sources "$deleted" "$(printf '%s\n' "${paths[@]:1:5}" | sort)"
check_true git-fsck "git -C '$vault' fsck --no-progress 2>/dev/null"
merged=$(for f in "$vault"/credentials/*.md; do opened "$f"; echo; done)
missing=0
for src in $deleted; do
    git -C "$vault" show "HEAD^:$src" >"$work/old.md"
    while IFS= read -r hex; do
        value=$(xxd -r -p <<<"$hex")
        [[ -n $value && "$merged" == *"$value"* ]] || missing=$((missing + 1))
    done < <("$py" "$peer" open "$key_hex" "$work/old.md")
done
check every-value-merged "$missing" 0
# Search follows: the merged page is found, the deleted source is not.
hits=$(call search_pages '{"query":"intranet","scope":"all","includeAiMemory":false,"limit":50}' | jq -r '.[].path')
gone=0
for h in $hits; do [[ -f "$vault/$h" ]] || gone=1; done
check search-follows "$(grep -c '^credentials/' <<<"$hits") $gone" '1 0'

# --- The whole-body encrypted domain page ---------------------------------------------------
body=$(awk 'n==2; /^---$/ && n<2 {n++}' "$vault/$mail_page")
check mail-one-value "$(grep -c . <<<"$body") $(grep -c '^enc:v1:' <<<"$body")" '1 1'
check mail-still-encrypted "$(grep -cx 'encrypted: true' "$vault/$mail_page")" 1
shown=$(call read_page "$(jq -cn --arg p "$mail_page" '{path:$p}')" | jq -r .content)
check mail-read-back "$(grep -c -e '^Old mail notes: ask IT.$' -e '^### From: Mail notes$' -e 'password: Mail-Value-3' <<<"$shown")" 3

# --- Hostile plans ------------------------------------------------------------------------
echo 'outside page' >"$work/outside.md"
snap() { (cd "$work" && find vault outside.md -path vault/.git -prune -o -path vault/.securenotes -prune -o -type f -print0 | sort -z | xargs -0 sha256sum); }
state=$(snap)
commits=$(git -C "$vault" rev-list --count HEAD)
hostile='{"groups":[{"domain":"evil.example","entries":[["t","../outside.md","l","evil.example","x"],["t",".securenotes/config.json","l","evil.example","x"]]}],"total_secrets":2,"total_pages_scanned":2}'
got=$(call utility_consolidate_execute "$(jq -cn --argjson p "$hostile" '{plan:$p, targetFolder:"credentials", sourceFolders:[]}')")
check hostile-paths-result "$got" \
    '{"pages_created":0,"pages_merged":0,"secrets_moved":0,"source_pages_deleted":0,"source_folders_deleted":[],"folders_created":[]}'
check hostile-paths-change-nothing "$(snap)" "$state"
check hostile-paths-no-change "$(git -C "$vault" rev-list --count HEAD)" "$commits"
got=$(call utility_consolidate_execute "$(jq -cn --argjson p "$plan" '{plan:$p, targetFolder:"../x", sourceFolders:[]}')")
check target-outside-refused "$(jq -r 'type' <<<"$got") $([[ -e "$work/x" ]] && echo written || echo none)" 'string none'
check target-outside-changes-nothing "$(snap)" "$state"
got=$(call utility_consolidate_execute '{"plan":{"groups":[{"domain":"a"}],"total_secrets":0,"total_pages_scanned":0},"targetFolder":"","sourceFolders":[]}')
check plan-missing-key "$(jq -r . <<<"$got" | grep -c 'plan.*missing field `entries`')" 1
finish
