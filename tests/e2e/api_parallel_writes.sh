#!/bin/bash
# Writes of one page at the same moment through the local API, each answered 200, are all on the
# page afterwards: parallel secret edits without If-Match, the content replaced while its title
# and tags change, stores of the same service's page while its blocks are edited, many pages
# written at once, each then read back, found in the index by its last words and committed, and
# pages deleted while others are written, gone from reads and searches once answered. One
# `nuvrel-devhost call --stdin` process or `nuvrel serve run` (API_HOST, see api_lib.sh), driven
# with parallel curl and judged with jq and python3 (key unwrap and block opening with
# python-cryptography and argon2).
# Usage: api_parallel_writes.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
py=/usr/bin/python3
source "$(dirname "${BASH_SOURCE[0]}")/api_lib.sh"

new_vault "$vault"
sec=nvrs_$(printf '2%.0s' {1..64})
write_clients "c-sec|Secrets tool|Secrets|$sec|"
set_config local_api_enabled true
set_config local_api_port 0
set_config secret_read_rate_limit_per_minute 100000
key_hex=$(master_key_hex)

start_api_host
check_true started '[[ $port -gt 0 ]]' "$(cat "$work/err")"
base="http://127.0.0.1:$port"
rounds=10
width=10

# One request in the background: its status lands in $work/st/NAME. req NAME METHOD URL JSON;
# settle waits for every request started (not for the host, which also runs in the background).
mkdir -p "$work/st"
inflight=()
req() {
    local name=$1 method=$2 url=$3 data=$4
    curl -s -m 120 -o /dev/null -w '%{http_code}' -X "$method" -H "Authorization: Bearer $sec" \
        -H 'Content-Type: application/json' --data-binary "$data" "$base$url" >"$work/st/$name" &
    inflight+=($!)
}
settle() {
    local p
    for p in "${inflight[@]}"; do wait "$p" 2>/dev/null; done
    inflight=()
}
status_of() { cat "$work/st/$1" 2>/dev/null; }
# The fields of block LABEL in the page file as python-cryptography opens it: "name=value" lines.
fields_on_disk() {
    "$py" - "$key_hex" "$vault/$1" "$2" <<'PY'
import base64, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, page, label = sys.argv[1:]
inside = False
for line in open(page, encoding="utf-8").read().split("\n"):
    if line.startswith(":::secret"):
        inside = line == ":::secret[" + label + "]"
    elif line == ":::":
        inside = False
    elif inside and line.startswith("enc:v1:"):
        raw = base64.b64decode(line[7:], validate=True)
        for field in AESGCM(bytes.fromhex(key)).decrypt(raw[:12], raw[12:], None).decode().split("\n"):
            if ": " in field:
                name, value = field.split(": ", 1)
                print(name + "=" + value)
PY
}

# Parallel secret edits of one block, no If-Match, each adding a field of its own.
post_page "$sec" '{"title":"Race","folder":"credentials","content":"# Race\n"}'
race=$(jq -r .path "$work/body")
url="/api/pages/$(enc "$race")/secret"
answered=() refused=()
for ((r = 1; r <= rounds; r++)); do
    for ((i = 1; i <= width; i++))
        do req "p$r-$i" PATCH "$url" "{\"label\":\"Login\",\"fields\":{\"f$r-$i\":\"v$r-$i\"},\"upsert\":true}"; done
    settle
    for ((i = 1; i <= width; i++)); do
        if [[ $(status_of "p$r-$i") == 200 ]]; then answered+=("f$r-$i=v$r-$i"); else refused+=("p$r-$i:$(status_of "p$r-$i")"); fi
    done
done
on_disk=$(fields_on_disk "$race" Login)
missing=()
for f in "${answered[@]}"; do grep -qxF "$f" <<<"$on_disk" || missing+=("$f"); done
check_true parallel-secret-patches-all-answered '[[ ${#refused[@]} == 0 ]]' "${refused[*]}"
check_true parallel-secret-patches-all-kept '[[ ${#answered[@]} -gt 0 && ${#missing[@]} == 0 ]]' \
    "${#answered[@]} answered 200, missing: ${missing[*]}"

# The content replaced while the title and the tags change: the page has all three. Long bodies
# make each read-change-write take a while, as it would on a slow disk.
for ((n = 0; n < 20000; n++)); do echo "filler line $n of the long plan"; done >"$work/filler"
{ echo "old body"; cat "$work/filler"; } >"$work/old"
jq -n --rawfile c "$work/old" '{title: "Plan", content: $c}' >"$work/plan.json"
post_page "$sec" "@$work/plan.json"
plan=$(jq -r .path "$work/body")
purl="/api/pages/$(enc "$plan")"
lost=()
for ((r = 1; r <= rounds; r++)); do
    { echo "body of round $r"; cat "$work/filler"; } >"$work/want$r"
    jq -n --rawfile c "$work/want$r" '{content: $c}' >"$work/put$r.json"
    # Title and tag changes one after the other for as long as the PUT runs, so some of them
    # read the page before the PUT writes it and write it back after.
    req "put$r" PUT "$purl" "@$work/put$r.json"
    put_pid=$!
    n=0
    while ((n == 0)) || { kill -0 "$put_pid" 2>/dev/null && ((n < 200)); }; do
        n=$((n + 1))
        req "title$r-$n" PATCH "$purl/title" "{\"title\":\"Plan $r\"}"
        req "tags$r-$n" PATCH "$purl/tags" "{\"tags\":[\"round-$r\",\"x\"]}"
        wait "${inflight[-2]}" "${inflight[-1]}"
    done
    settle
    as "$sec" "$base$purl"
    statuses="$(status_of "put$r")"
    for ((i = 1; i <= n; i++)); do
        [[ $(status_of "title$r-$i") == 200 && $(status_of "tags$r-$i") == 200 ]] ||
            statuses+=" title/tags $i: $(status_of "title$r-$i") $(status_of "tags$r-$i")"
    done
    jq -j .content "$work/body" >"$work/got$r"
    got="$statuses $code|$(cmp -s "$work/got$r" "$work/want$r" && echo "the PUT's body" || head -1 "$work/got$r")|$(jq -r .meta.title "$work/body")|$(jq -c .meta.tags "$work/body")"
    want="200 200|the PUT's body|Plan $r|[\"round-$r\",\"x\"]"
    [[ $got == "$want" ]] || lost+=("round $r: $got")
done
check_true put-title-tags-all-kept '[[ ${#lost[@]} == 0 ]]' "${lost[@]}"
check_true put-title-tags-on-disk '[[ $(grep -c "^title: Plan $rounds$" "$vault/$plan") == 1 && $(grep -c "^body of round $rounds$" "$vault/$plan") == 1 ]]' \
    "$(head -20 "$vault/$plan")"

# Stores of one service's page while its blocks are edited: every block stored or edited is there.
req store0 POST /api/secrets '{"service":"racehost","label":"s0","fields":{"k":"v0"}}'
settle
svc=$(find "$vault/ai" -maxdepth 1 -name '*racehost*.md' -printf 'ai/%f\n' | head -1)
surl="/api/pages/$(enc "$svc")/secret"
for ((r = 1; r <= rounds; r++)); do
    req "store$r" POST /api/secrets "{\"service\":\"racehost\",\"label\":\"s$r\",\"fields\":{\"k\":\"v$r\"}}"
    req "edit$r" PATCH "$surl" "{\"label\":\"e$r\",\"fields\":{\"k\":\"w$r\"},\"upsert\":true}"
done
settle
gone=()
for ((r = 0; r <= rounds; r++)); do
    [[ $(status_of "store$r") == 200 && $(fields_on_disk "$svc" "s$r") == "k=v$r" ]] || gone+=("s$r:$(status_of "store$r")")
    ((r == 0)) && continue
    [[ $(status_of "edit$r") == 200 && $(fields_on_disk "$svc" "e$r") == "k=w$r" ]] || gone+=("e$r:$(status_of "edit$r")")
done
check_true store-and-edit-all-kept '[[ -n $svc && ${#gone[@]} == 0 ]]' "page [$svc]" "${gone[*]}"

# Many clients writing different pages at once (their index updates share commits): each page
# reads back with its last body, the index finds each page under the word of that body and
# not under the words of its earlier ones, and the history passes git fsck --strict.
many=20
paths=()
for ((i = 1; i <= many; i++)); do
    post_page "$sec" "{\"title\":\"Crowd $i\",\"content\":\"# Crowd $i\\n\"}"
    paths+=("$(jq -r .path "$work/body")")
done
# Letters only, so each word is one term: round r, page i.
letters=abcdefghijklmnopqrstuvwxyz
word() { echo "crowd${letters:$1:1}${letters:$2:1}"; }
for ((r = 1; r <= rounds; r++)); do
    for ((i = 1; i <= many; i++)); do
        req "crowd$r-$i" PUT "/api/pages/$(enc "${paths[i - 1]}")" \
            "{\"content\":\"# Crowd $i\\n\\nround $r word $(word "$r" "$i")\\n\"}"
    done
    settle
done
wrong=()
for ((i = 1; i <= many; i++)); do
    for ((r = 1; r <= rounds; r++)); do
        [[ $(status_of "crowd$r-$i") == 200 ]] || wrong+=("page $i round $r: $(status_of "crowd$r-$i")")
    done
    as "$sec" "$base/api/pages/$(enc "${paths[i - 1]}")"
    [[ $code == 200 && $(jq -r .content "$work/body") == "# Crowd $i"$'\n\n'"round $rounds word $(word "$rounds" "$i")" ]] ||
        wrong+=("page $i reads: $code $(jq -c .content "$work/body")")
    as "$sec" "$base/api/search?q=$(word "$rounds" "$i")"
    [[ $code == 200 && $(jq -r '[.[].path] | join(",")' "$work/body") == "${paths[i - 1]}" ]] ||
        wrong+=("page $i last word: $code $(body)")
    as "$sec" "$base/api/search?q=$(word 1 "$i")"
    [[ $code == 200 && $(jq length "$work/body") == 0 ]] || wrong+=("page $i first word still found: $(body)")
done
check_true crowd-writes-read-back-and-found '[[ ${#wrong[@]} == 0 ]]' "${wrong[@]}"
# Deletes of some pages while others are written, all at once: each delete answers 204 once the
# page is in the trash and out of the index, so right after the answers the deleted pages are
# gone from reads and searches, and the written ones read back and are found by their new word.
gone_paths=() kept_paths=()
for ((i = 1; i <= many; i++)); do
    post_page "$sec" "{\"title\":\"Fleeting $i\",\"content\":\"# Fleeting $i\\n\\nfleetingword\\n\"}"
    if ((i % 2)); then gone_paths+=("$(jq -r .path "$work/body")"); else kept_paths+=("$(jq -r .path "$work/body")"); fi
done
for ((i = 0; i < ${#gone_paths[@]}; i++)); do
    req "del$i" DELETE "/api/pages/$(enc "${gone_paths[i]}")" ''
    req "keep$i" PUT "/api/pages/$(enc "${kept_paths[i]}")" "{\"content\":\"# Kept\\n\\nkeptword$(word 0 "$i")\\n\"}"
done
settle
wrong=()
for ((i = 0; i < ${#gone_paths[@]}; i++)); do
    [[ $(status_of "del$i") == 204 && $(status_of "keep$i") == 200 ]] ||
        wrong+=("pair $i: DELETE $(status_of "del$i") PUT $(status_of "keep$i")")
    as "$sec" "$base/api/pages/$(enc "${gone_paths[i]}")"
    [[ $code == 404 && ! -e $vault/${gone_paths[i]} ]] || wrong+=("deleted page $i reads: $code")
    as "$sec" "$base/api/pages/$(enc "${kept_paths[i]}")"
    [[ $code == 200 && $(jq -r .content "$work/body") == "# Kept"$'\n\n'"keptword$(word 0 "$i")" ]] ||
        wrong+=("kept page $i reads: $code $(jq -c .content "$work/body")")
    as "$sec" "$base/api/search?q=keptword$(word 0 "$i")"
    [[ $code == 200 && $(jq -r '[.[].path] | join(",")' "$work/body") == "${kept_paths[i]}" ]] ||
        wrong+=("kept page $i word: $code $(body)")
done
as "$sec" "$base/api/search?q=fleetingword"
[[ $code == 200 && $(jq -r '[.[].path] | sort | join(",")' "$work/body") == "" ]] ||
    wrong+=("deleted pages still found: $(body)")
check_true deletes-beside-writes-gone-and-kept '[[ ${#wrong[@]} == 0 ]]' "${wrong[@]}"

# The history commits once the vault has been quiet; then nothing is left uncommitted.
paths+=("${gone_paths[@]}" "${kept_paths[@]}")
until_true '[[ -z $(git -C "$vault" status --porcelain -- "${paths[@]}") ]]' 60
check_true crowd-writes-committed-and-fsck-clean \
    '[[ -z $(git -C "$vault" status --porcelain -- "${paths[@]}") ]] && git -C "$vault" fsck --strict >/dev/null 2>&1' \
    "$(git -C "$vault" status --porcelain | head)" "$(git -C "$vault" fsck --strict 2>&1 | head)"

stop_api_host
finish
