#!/bin/bash
# A client limited to memory namespaces, driven with curl through one `nuvrel-devhost call
# --stdin` process or `nuvrel serve run` (API_HOST, see api_lib.sh) and judged with jq and the
# files on disk: it cannot rename, delete or target a folder that holds another namespace, nor
# store a secret marked as another namespace's, and a folder given with blanks around it is
# written as it was checked, never as a look-alike beside the real one.
# Usage: api_namespace_folders.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
py=/usr/bin/python3
source "$(dirname "${BASH_SOURCE[0]}")/api_lib.sh"

new_vault "$vault"
alpha=nvrs_$(printf '5%.0s' {1..64})
sec=nvrs_$(printf '2%.0s' {1..64})
write_clients "c-alpha|Agent Alpha|Secrets|$alpha|alpha" "c-sec|Secrets tool|Secrets|$sec|"
set_config local_api_enabled true
set_config local_api_port 0

start_api_host
check_true started '[[ $port -gt 0 ]]' "$(cat "$work/err")"
base="http://127.0.0.1:$port"
jsend() { local tok=$1 method=$2 url=$3 data=$4; as "$tok" -X "$method" -H 'Content-Type: application/json' --data-binary "$data" "$base$url"; }
# Every page file outside the dot folders with its digest: what "nothing changed" compares.
page_files() { (cd "$vault" && find . -path ./.git -prune -o -path ./.securenotes -prune -o -type f -print0 | sort -z | xargs -0 -r sha256sum); }
# The replies a request gave stay free of beta's words.
seen_beta() { grep -q 'beta-only-fact' "$work/body"; }

post_page "$sec" '{"title":"Beta fact","folder":"ai/memory/beta","content":"beta-only-fact\n"}'
beta=$(jq -r .path "$work/body")
post_page "$alpha" '{"title":"Alpha fact","folder":"ai/memory/alpha","content":"alpha fact\n"}'
a=$code
check_true setup '[[ $beta == ai/memory/beta/*.md && -f "$vault/$beta" && $a == 201 ]]' "$beta $a $(body)"
before=$(page_files)
trash_before=$(ls "$vault/.securenotes/trash" 2>/dev/null | wc -l)

# The three requests that used to hand beta's pages to alpha.
refused=
jsend "$alpha" PATCH /api/folders/ai%2Fmemory '{"new_name":"ai/moved"}'
refused+="$code $(jq -r .error.code "$work/body") "
seen_beta && refused+="LEAK "
as "$alpha" -X DELETE "$base/api/folders/ai%2Fmemory?action=move&move_to=general"
refused+="$code $(jq -r .error.code "$work/body") "
seen_beta && refused+="LEAK "
as "$alpha" -X DELETE "$base/api/folders/ai?action=delete"
refused+="$code $(jq -r .error.code "$work/body") "
seen_beta && refused+="LEAK "
msg=$(jq -r .error.message "$work/body")
check_true parents-403 '[[ $refused == "403 SCOPE_INSUFFICIENT 403 SCOPE_INSUFFICIENT 403 SCOPE_INSUFFICIENT " && $msg == "folder '"'"'ai'"'"' spans every namespace; this client is restricted" ]]' "$refused" "$msg"
trash_now=$(ls "$vault/.securenotes/trash" 2>/dev/null | wc -l)
check_true parents-change-nothing '[[ $(page_files) == "$before" && -f "$vault/$beta" && ! -e "$vault/ai/moved" && $trash_now == "$trash_before" ]]' "$(page_files)" "trash $trash_before -> $trash_now"

# A folder elsewhere that holds a page of beta, and beta's folder as a target or with blanks.
mkdir -p "$vault/work"
sed 's/^title: .*/title: Stray/;s/^id: .*/id: stray-beta-page/' "$vault/$beta" >"$vault/work/stray.md"
post_page "$alpha" '{"title":"Free","folder":"free","content":"free words\n"}'
before=$(page_files)
codes=
for req in 'PATCH /api/folders/work {"new_name":"mine"}' \
    'DELETE /api/folders/work?action=delete -' \
    'PATCH /api/folders/free {"new_name":" ai/memory/beta/taken"}' \
    'PATCH /api/folders/free {"new_name":"ai/memory"}' \
    'DELETE /api/folders/free?move_to=%20ai%2Fmemory%2Fbeta -' \
    'DELETE /api/folders/free?move_to=ai%2Fmemory -' \
    'POST /api/folders {"name":" ai/memory/beta/planted"}' \
    'POST /api/folders {"name":"ai/memory"}'; do
    read -r method url data <<<"$req"
    if [[ $data == - ]]; then as "$alpha" -X "$method" "$base$url"; else jsend "$alpha" "$method" "$url" "$data"; fi
    codes+="$code "
    seen_beta && codes+="LEAK "
done
check_true subtree-and-targets-403 '[[ $codes == "403 403 403 403 403 403 403 403 " && $(page_files) == "$before" && ! -e "$vault/ ai" ]]' "$codes" "$(page_files)"
as "$alpha" -X DELETE "$base/api/folders/work?action=delete"
check_true named-namespace-text '[[ $(jq -r .error.message "$work/body") == "client '"'"'Agent Alpha'"'"' is not allowed memory namespace '"'"'beta'"'"'" ]]' "$(body)"
jsend "$alpha" POST /api/folders '{"name":" ai/memory/beta/planted"}'
check_true create-text-form '[[ $code == 403 && $(tr -d "\r" <"$work/headers" | grep -i "^content-type:") == *text/plain* && $(body) == "client '"'"'Agent Alpha'"'"' is not allowed memory namespace '"'"'beta'"'"'" ]]' "$code $(body)"

# Beta's page is never returned to alpha: not by path, not in the list, not in search.
as "$alpha" "$base/api/pages/$(enc "$beta")"
a="$code"
seen_beta && a+=" LEAK"
as "$alpha" "$base/api/pages/$(enc "ai/moved/${beta#ai/memory/}")"
[[ $code == 200 ]] && a+=" MOVED"
seen_beta && a+=" LEAK"
as "$alpha" "$base/api/pages"
b=$(jq -c '[.[] | select((.meta.folder | contains("beta")) or (.snippet | contains("beta-only"))) | .path]' "$work/body")
as "$alpha" "$base/api/search?q=beta-only-fact"
c=$(jq -c '[.[].path]' "$work/body")
check_true beta-never-returned '[[ $a == 403 && $b == "[]" && $c == "[]" ]]' "read $a" "list $b" "search $c"

# Alpha keeps its own namespace and folders without another's pages.
jsend "$alpha" POST /api/folders '{"name":"ai/memory/alpha/notes"}'
a="$code $(body)"
jsend "$alpha" PATCH /api/folders/free '{"new_name":"ai/memory/alpha/free"}'
b=$code
check_true alpha-own-folders '[[ $a == "201 {\"name\":\"ai/memory/alpha/notes\"}" && $b == 200 && -d "$vault/ai/memory/alpha/free" ]]' "$a" "$b $(body)"

# Storing a secret: only marked as one of alpha's own namespaces.
jsend "$alpha" POST /api/secrets '{"service":"beta-svc","label":"Login","fields":{"password":"Pw-Beta-1"},"agent_ns":"beta"}'
a="$code $(jq -c .error "$work/body")"
jsend "$alpha" POST /api/secrets '{"service":"beta-svc","label":"Login","fields":{"password":"Pw-Beta-1"}}'
b="$code $(jq -r .error.message "$work/body")"
check_true store-foreign-ns-403 '[[ $a == "403 {\"code\":\"SCOPE_INSUFFICIENT\",\"message\":\"client '"'"'Agent Alpha'"'"' is not allowed memory namespace '"'"'beta'"'"'\"}" && $b == "403 client '"'"'Agent Alpha'"'"' is not allowed memory namespace '"'"'mcp'"'"'" ]] && ! grep -rqs "beta-svc" "$vault/ai"' "$a" "$b"
jsend "$alpha" POST /api/secrets '{"service":"alpha-svc","label":"Login","fields":{"password":"Pw-Alpha-1"},"agent_ns":"alpha"}'
check_true store-own-ns-200 '[[ $code == 200 && $(jq -r .agent_ns "$work/body") == alpha ]]' "$code $(body)"

# Folders given with blanks around them land in the real folder, for every client.
jsend "$sec" POST /api/folders '{"name":" ai/memory/gamma "}'
a="$code $(body)"
post_page "$sec" '{"title":"Loose","folder":"general","content":"loose\n"}'
loose=$(jq -r .path "$work/body")
jsend "$sec" PATCH "/api/pages/$(enc "$loose")/move" '{"folder":" ai/memory/beta"}'
b="$code $(jq -r .path "$work/body") $(jq -r .meta.folder "$work/body")"
moved=$(jq -r .path "$work/body")
check_true trimmed-folder '[[ $a == "201 {\"name\":\"ai/memory/gamma\"}" && -d "$vault/ai/memory/gamma" && $b == "200 ai/memory/beta/"*" ai/memory/beta" && -f "$vault/$moved" && $(ls -A "$vault" | grep -c "^ ") == 0 ]]' "$a" "$b" "$(ls -A "$vault")"
jsend "$alpha" PATCH "/api/folders/ai%2Fmemory%2Falpha%2Fnotes" '{"new_name":"ai/memory/beta "}'
check_true trimmed-target-403 '[[ $code == 403 && -d "$vault/ai/memory/alpha/notes" && ! -e "$vault/ai/memory/beta " ]]' "$code $(body)"

# A client without a list still restructures the memory folders.
jsend "$sec" PATCH /api/folders/ai%2Fmemory '{"new_name":"ai/moved"}'
a="$code $(body)"
check_true unlimited-renames '[[ $a == "200 {\"old_name\":\"ai/memory\",\"new_name\":\"ai/moved\"}" && -f "$vault/ai/moved/${beta#ai/memory/}" && ! -e "$vault/ai/memory" ]]' "$a"

stop_api_host
finish
