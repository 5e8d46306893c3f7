#!/bin/bash
# Memory search and the lifetime sweep through one `nuvrel-devhost call --stdin` process whose
# unlock starts the local API: curl drives, jq judges, a recording stand-in plays the embedding
# server.
# Usage: memory_search.sh PATH-TO-nuvrel-devhost SOURCE-DIR
set -u
host="$1"
src="$2"
py=/usr/bin/python3
source "$(dirname "${BASH_SOURCE[0]}")/api_lib.sh"
mem="$vault/ai/memory"

new_vault "$vault"
sec_tok=nvrs_$(printf '4%.0s' {1..64})
xy_tok=nvrs_$(printf '5%.0s' {1..64})
write_clients "c-all|All agent|Secrets|$sec_tok|" "c-xy|XY agent|Secrets|$xy_tok|x,y"
set_config local_api_enabled true
set_config local_api_port 0
set_config memory_rerank_model '""'

echo reverse >"$work/mode"
start_standin "$work/oport" "no stand-in" "$py" "$src/tests/standins/ollama.py" "$work/oport" "$work/ollama.log" "$work/mode"
oport=$standin_port

mkfifo "$work/in"
"$host" call --vault "$vault" --password "$pw" --stdin <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"
send local_api_status '{}'
port=$(jq -r '.port' <<<"$reply")
[[ $port -gt 0 ]] || abort "no server" "$reply $(cat "$work/err")"
base="http://127.0.0.1:$port/api/memory"
# call TOKEN METHOD PATH [JSON-BODY]: status in $code, body in $work/body
call() {
    local data=()
    [[ $# -gt 3 ]] && data=(-H 'Content-Type: application/json' --data-binary "$4")
    code=$(curl -s -o "$work/body" -w '%{http_code}' -X "$2" -H "Authorization: Bearer $1" "${data[@]}" "$base$3")
}
nss() { jq -c '[.hits[].namespace] | unique' "$work/body"; }

for ns in x y z; do
    for i in 1 2 3; do
        call "$sec_tok" PUT "/$ns" "$(jq -nc --arg t "$ns note $i" --arg c "quokka $ns $i $(printf 'quokka %.0s' $(seq $i))" '{title:$t, content:$c}')"
        [[ $code == 200 ]] || bad "write $ns $i" "$code $(body)"
    done
done

# ---- namespaces and limit ----------------------------------------------------------------------
call "$xy_tok" GET "/search?q=quokka"
check_true restricted-default '[[ $code == 200 && $(jq -c .namespaces "$work/body") == "[\"x\",\"y\"]" && $(nss) == "[\"x\",\"y\"]" && $(jq -r .ranking "$work/body") == fulltext ]]' "$code $(body)"
call "$xy_tok" GET "/search?q=quokka&namespaces=x,z"
check_true restricted-x-of-xz '[[ $code == 200 && $(jq -c .namespaces "$work/body") == "[\"x\"]" && $(nss) == "[\"x\"]" ]]' "$code $(body)"
call "$xy_tok" GET "/search?q=quokka&namespaces=z"
check_true restricted-z-403 '[[ $code == 403 && $(body) == "client '"'"'XY agent'"'"' is not allowed any of the requested namespaces" ]]' "$code $(body)"
call "$sec_tok" GET "/search?q=quokka"
check_true unrestricted-all '[[ $(jq -c .namespaces "$work/body") == "[]" && $(nss) == "[\"x\",\"y\",\"z\"]" ]]' "$(body)"
check_true hit-keys '[[ $(jq -c ".hits[0] | keys_unsorted" "$work/body") == "[\"page_id\",\"title\",\"namespace\",\"path\",\"snippet\",\"score\",\"kind\",\"stale\",\"verified_on\",\"written_by_name\",\"reviewed\",\"read_count\",\"last_read\"]" && $(jq -c "keys_unsorted" "$work/body") == "[\"ranking\",\"namespaces\",\"hits\"]" ]]' "$(body)"
call "$sec_tok" GET "/search?q=quokka&limit=0"
check_true limit-0 '[[ $code == 200 && $(jq ".hits | length" "$work/body") -le 1 && $(jq ".hits | length" "$work/body") -ge 1 ]]' "$(body)"
call "$sec_tok" GET "/search?q=quokka&limit=1000"
check_true limit-1000 '[[ $code == 200 && $(jq ".hits | length" "$work/body") -le 100 && $(jq ".hits | length" "$work/body") == 9 ]]' "$(body)"
call "$sec_tok" GET "/search?q=quokka&limit=-1"
check_true bad-limit-400 '[[ $code == 400 && $(body) == "Failed to deserialize query string: limit: invalid digit found in string" ]]' "$code $(body)"
call "$sec_tok" GET "/search?namespaces=x"
check_true missing-q-400 '[[ $code == 400 && $(body) == "Failed to deserialize query string: "* ]]' "$code $(body)"
check_true no-model-no-request '[[ ! -s "$work/ollama.log" ]]' "$(cat "$work/ollama.log" 2>/dev/null)"

# ---- re-ranking ------------------------------------------------------------------------------------
call "$sec_tok" GET "/search?q=quokka&namespaces=x"
fulltext=$(jq -c '[.hits[].page_id]' "$work/body")
set_config memory_rerank_model '" nomic-embed-text "'
set_config ollama_url "\"http://127.0.0.1:$oport//\""
call "$sec_tok" GET "/search?q=quokka&namespaces=x"
check_true reranked '[[ $code == 200 && $(jq -r .ranking "$work/body") == ollama:nomic-embed-text && $(jq -c "[.hits[].page_id] | reverse" "$work/body") == "$fulltext" && $(jq ".hits | length" "$work/body") == 3 ]]' "$fulltext $(body)"
check_true probe-then-embed '[[ $(jq -c ".[0:2]" "$work/ollama.log" | head -1) == "[\"GET\",\"/api/tags\"]" && $(sed -n 2p "$work/ollama.log" | jq -c ".[0:2]") == "[\"POST\",\"/api/embed\"]" ]]' "$(cat "$work/ollama.log")"
check_true embed-body '[[ $(sed -n 2p "$work/ollama.log" | jq -c "[.[2].model, (.[2].input | length), .[2].input[0], (.[2] | keys_unsorted)]") == "[\"nomic-embed-text\",4,\"quokka\",[\"model\",\"input\"]]" && $(sed -n 2p "$work/ollama.log" | jq -r ".[2].input[1]" | head -1) == "x note "* ]]' "$(sed -n 2p "$work/ollama.log")"
check_true score-kept '[[ $(jq "[.hits[].score] | map(type == \"number\") | all" "$work/body") == true ]]' "$(body)"

echo short >"$work/mode"
call "$sec_tok" GET "/search?q=quokka&namespaces=x"
check_true short-vectors-fulltext '[[ $(jq -r .ranking "$work/body") == fulltext && $(jq -c "[.hits[].page_id]" "$work/body") == "$fulltext" ]]' "$(body)"
until_true 'grep -qF "[memory] Ollama re-rank skipped: embed response had 3 vectors for 4 inputs" "$work/err"' &&
    ok short-vectors-logged || bad short-vectors-logged "$(grep -i ollama "$work/err")"
echo fail >"$work/mode"
call "$sec_tok" GET "/search?q=quokka&namespaces=x"
until_true 'grep -qF "[memory] Ollama re-rank skipped: embed request returned 500 Internal Server Error" "$work/err"' &&
    ok embed-500-logged || bad embed-500-logged "$(grep -i ollama "$work/err")"
before=$(wc -l <"$work/ollama.log")
call "$sec_tok" GET "/search?q=%20"
check_true blank-query '[[ $code == 200 && $(jq -c "[.ranking, .hits]" "$work/body") == "[\"fulltext\",[]]" && $(wc -l <"$work/ollama.log") == "$before" ]]' "$code $(body)"
set_config ollama_url '"http://127.0.0.1:9"'
call "$sec_tok" GET "/search?q=quokka&namespaces=x"
check_true no-server-fulltext '[[ $(jq -r .ranking "$work/body") == fulltext ]]' "$(body)"

# ---- lifetime sweep -----------------------------------------------------------------------------
call "$sec_tok" PUT /y '{"title":"old walrus","content":"walrus two hours","ttl_hours":1}'
call "$sec_tok" PUT /y '{"title":"new walrus","content":"walrus thirty minutes","ttl_hours":1}'
old=$(grep -rl --include='*.md' '^title: old walrus$' "$mem/y")
new=$(grep -rl --include='*.md' '^title: new walrus$' "$mem/y")
sed -i "s/^updated_at: .*/updated_at: $(date -u -d '2 hours ago' +%Y-%m-%dT%H:%M:%SZ)/" "$old"
sed -i "s/^updated_at: .*/updated_at: $(date -u -d '30 minutes ago' +%Y-%m-%dT%H:%M:%SZ)/" "$new"
call "$xy_tok" POST /cleanup '{}'
check_true restricted-cleanup-403 '[[ $code == 403 && -f "$old" ]]' "$code $(body)"
call "$sec_tok" POST /cleanup '{}'
check_true cleanup-deleted-1 '[[ $code == 200 && $(body) == "{\"deleted\":1}" && ! -e "$old" && -f "$new" ]]' "$code $(body)"
check_true not-in-trash '! grep -rqs "old walrus" "$vault/.securenotes/trash"' "$(ls "$vault/.securenotes/trash" 2>/dev/null)"
call "$sec_tok" GET "/search?q=walrus"
check_true search-after-cleanup '[[ $(jq -c "[.hits[].title]" "$work/body") == "[\"new walrus\"]" ]]' "$(body)"

exec 3>&-
until_true '! kill -0 "$pid" 2>/dev/null'
pid=
finish
