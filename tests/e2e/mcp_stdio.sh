#!/bin/bash
# `nuvrel --mcp` driven over its standard input: replies judged with jq, every request it makes
# to the local API recorded by a stand-in on 127.0.0.1.
# Usage: mcp_stdio.sh PATH-TO-nuvrel SOURCE-DIR [browser]
set -u
bin="$1"
src="$2"
part="${3:-main}"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
chmod 755 "$work"
private_home
export NUVREL_AGENT_NS=my-proj
unset NUVREL_API_TOKEN NUVREL_API_PORT
mkdir -p "$HOME"
check_jq() {  # name, jq filter that must give true over the input's JSON texts, input
    if [[ $(jq -e -s "$2" <<<"$3" 2>/dev/null) == true ]]; then ok "$1"; else bad "$1" "$3"; fi
}

# The stand-in's answers: /api/status answers STATUS; the rest as the checks below expect.
routes() {
    jq -n --argjson status "$1" '
        def ok(b): {status: 200, body: (b | tojson)};
        {meta: {title: "a/b", updated_at: "2026-01-02T03:04:05Z"}, content: "remembered", stale: false, reviewed: true} as $memory
        | [{meta: {title: "Build & test", memory_kind: "semantic"}, stale: true, reviewed: false},
           {meta: {title: "plain"}}, {meta: {no_title: 1}}] as $list
        | {"GET /api/status": {status: $status, body: ({unlocked: ($status == 200)} | tojson)},
           "GET /api/memory/my-proj/a%2Fb": ok($memory),
           "GET /api/memory/my-proj/a%2Fb%2Fc": ok($memory),
           "GET /api/memory/my-proj": ok($list),
           "GET /api/memory/global": ok($list),
           "DELETE /api/memory/my-proj/x": {status: 204},
           "POST /api/browser/login/ai%2Fgithub.md": ok({job_id: "job 1"}),
           "GET /api/browser/login/job%201": ok({id: "job 1", state: "queued"})}'
}

# Starts the stand-in (as USER when given) answering STATUS on /api/status; sets $port.
sd="$work/standin"
standin() {
    local status="$1" user="${2:-}"
    rm -rf "$sd"
    mkdir -m 777 "$sd"
    install -m 666 /dev/null "$sd/requests.log"
    routes "$status" >"$sd/routes.json"
    local as=()
    [[ -n $user ]] && as=(setpriv --reuid="$user" --regid="$user" --clear-groups)
    start_standin "$sd/port" "the stand-in never listened" \
        "${as[@]}" /usr/bin/python3 "$src/tests/standins/routed_api.py" "$sd/port" "$sd/requests.log" "$sd/routes.json"
    port=$standin_port
}
requests() { cat "$sd/requests.log"; }

rpc() { printf '%s\n' "$@" | "$bin" --mcp 2>"$work/stderr"; }
call() {  # tool, arguments
    printf '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"%s","arguments":%s}}' "$1" "$2"
}

if [[ $part == main ]]; then
    # --- Without a token.
    out=$(rpc '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}}' \
        '{"jsonrpc":"2.0","id":"a","method":"ping"}' \
        '{"jsonrpc":"2.0","method":"ping"}' \
        '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
        '{"jsonrpc":"2.0","id":2,"method":"notifications/cancelled"}' \
        '   ' $'\r' \
        '[{"jsonrpc":"2.0","id":3,"method":"ping"}]' \
        '{"jsonrpc":"2.0","id":5,"method":"foo"}' \
        '{"jsonrpc":"2.0","method":"foo"}' \
        '{"jsonrpc":"2.0","id":null,"method":"ping"}' \
        '{"jsonrpc":"2.0 ","id":6,"method":"ping"}' \
        '{"jsonrpc":"2.0","id":7,"method":"ping"} x' \
        '{"jsonrpc":"2.0","id":8,"id":9,"method":"ping"}' \
        '["2.0",10,"ping"]')
    check_jq line-count 'length == 9' "$out"
    check_jq initialize-version '.[0] == {"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{},"resources":{},"prompts":{}},"serverInfo":{"name":"nuvrel","version":"4.2.0"}}}' "$out"
    check_jq ping-string-id '.[1] == {"jsonrpc":"2.0","id":"a","result":{}}' "$out"
    check_jq batch-is-parse-error '.[2].id == null and .[2].error.code == -32700 and (.[2].error.message | startswith("Parse error: "))' "$out"
    check_jq unknown-method '.[3] == {"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found: foo"}}' "$out"
    check_jq null-id-invalid-request '.[4].id == null and .[4].error.code == -32600' "$out"
    check_jq wrong-version '.[5] == {"jsonrpc":"2.0","id":6,"error":{"code":-32600,"message":"Invalid JSON-RPC version"}}' "$out"
    check_jq trailing-text '.[6].id == null and .[6].error.code == -32700' "$out"
    check_jq duplicate-member '.[7].id == null and .[7].error.code == -32700 and (.[7].error.message | contains("duplicate field `id`"))' "$out"
    check_jq positional-request '.[8] == {"jsonrpc":"2.0","id":10,"result":{}}' "$out"
    [[ ! -s $work/stderr ]] && ok stderr-empty || bad stderr-empty "$(cat "$work/stderr")"
    # The compact form: no blanks between tokens.
    [[ $(head -1 <<<"$out") == '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05",'* ]] && ok compact-line || bad compact-line "$(head -1 <<<"$out")"

    list=$(rpc '{"jsonrpc":"2.0","id":1,"method":"tools/list"}')
    check_jq tokenless-catalogue '[.[0].result.tools[].name] == ["vault_status","list_pages","read_page","create_page","update_page","search","list_folders","generate_password","check_password_strength","generate_bulk"]' "$list"
    check_jq schema-order '.[0].result.tools[7].inputSchema.properties.type | keys_unsorted == ["type","description","default"]' "$list"
    check_jq no-empty-required '[.[0].result.tools[] | select(.name == "vault_status" or .name == "list_pages") | .inputSchema | has("required")] == [false,false]' "$list"
    lines=()
    for name in $(jq -r '.result.tools[].name' <<<"$list") memory_guide; do lines+=("$(call "$name" '{}')"); done
    out=$(rpc "${lines[@]}")
    check_jq every-tool-not-connected '[.[0:10][] | .result.isError == true and .result.content[0].text == "Error: Vault not connected. Set NUVREL_API_TOKEN to a token from Settings > API in the desktop app."] | all and length == 10' "$out"
    check_jq guide-without-token '.[10].result.structuredContent.namespace == {"namespace":"my-proj","source":"environment","marker_path":null} and (.[10].result.structuredContent.guide | startswith("# Project memory guide"))' "$out"

    out=$(rpc '{"jsonrpc":"2.0","id":1,"method":"resources/list"}' \
        '{"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"nuvrel://memory-guide"}}' \
        '{"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"nuvrel://memory/my-proj/x"}}' \
        '{"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"nuvrel://memory/my-proj/"}}' \
        '{"jsonrpc":"2.0","id":5,"method":"prompts/get","params":{"name":"end-session","arguments":{"summary":"   "}}}' \
        '{"jsonrpc":"2.0","id":6,"method":"prompts/get","params":{"name":"start-session","arguments":{"task":" "}}}' \
        '{"jsonrpc":"2.0","id":7,"method":"prompts/get","params":{"name":"Start-Session"}}' \
        '{"jsonrpc":"2.0","id":8,"method":"prompts/list"}')
    check_jq resources-guide-alone '.[0].result.resources | length == 1 and .[0].uri == "nuvrel://memory-guide"' "$out"
    check_jq guide-resource '.[1].result.contents[0].mimeType == "text/markdown" and (.[1].result.contents[0].text | startswith("# Project memory guide"))' "$out"
    check_jq memory-resource-not-connected '.[2].error.code == -32002 and (.[2].error.message | startswith("Vault not connected"))' "$out"
    check_jq empty-title-unknown '.[3].error == {"code":-32002,"message":"Unknown resource: nuvrel://memory/my-proj/"}' "$out"
    check_jq blank-summary '.[4].error == {"code":-32602,"message":"Missing '"'"'summary'"'"' argument"}' "$out"
    check_jq task-of-one-space '.[5].result.messages[0].content.text | endswith("The task:  ")' "$out"
    check_jq prompt-case '.[6].error.message == "Unknown prompt: Start-Session"' "$out"
    check_jq prompt-names '[.[7].result.prompts[].name] == ["start-session","end-session","review-memory"]' "$out"

    # An input line that is not UTF-8 ends the server without a reply.
    out=$(printf '{"jsonrpc":"2.0","id":1,"method":"ping","x":"\xff"}\n{"jsonrpc":"2.0","id":2,"method":"ping"}\n' | "$bin" --mcp 2>/dev/null)
    [[ -z $out ]] && ok invalid-utf8-ends || bad invalid-utf8-ends "$out"

    # --- With a token, against the stand-in.
    standin 200
    export NUVREL_API_TOKEN=nvrn_abcdefghijkl NUVREL_API_PORT="+$port"
    out=$(rpc '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' \
        "$(call memory_read '{"title":"a/b"}')" \
        "$(call memory_upsert '{"namespace":"other","title":"t","content":"c"}')" \
        '{"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"nuvrel://memory/other-proj/x"}}' \
        '{"jsonrpc":"2.0","id":5,"method":"prompts/get","params":{"name":"end-session"}}')
    check_jq token-catalogue '[.[0].result.tools[].name] == ["vault_status","list_pages","read_page","create_page","update_page","search","list_folders","generate_password","check_password_strength","generate_bulk","memory_upsert","memory_append","memory_search","memory_compact","memory_verify","memory_list","memory_read","memory_delete","memory_bulk_upsert","memory_guide","bootstrap_project","store_secret","find_secrets","rotation_due","browser_login","audit_secrets","read_secret"]' "$out"
    check_jq memory-read-etag '.[1].result.structuredContent.etag == "2026-01-02T03:04:05Z" and (.[1].result.content[0].text | contains("\n  \"content\": \"remembered\""))' "$out"
    check_jq upsert-other-namespace '.[2].result.isError == true and .[2].result.content[0].text == "Error: namespace must be '"'"'my-proj'"'"' (this project) or '"'"'global'"'"', got '"'"'other'"'"'"' "$out"
    check_jq read-other-namespace '.[3].error.code == -32002' "$out"
    check_jq end-session-no-summary '.[4].error.code == -32602' "$out"
    check_jq requests-made '[.[] | [.method, .path, .auth]] == [["GET","/api/status","Bearer nvrn_abcdefghijkl"],["GET","/api/memory/my-proj/a%2Fb","Bearer nvrn_abcdefghijkl"]]' "$(requests)"
    [[ $(cat "$work/stderr") == "[mcp] Connected to Nuvrel on port $port as nvrn_…ijkl (Notes scope)" ]] \
        && ok connected-line || bad connected-line "$(cat "$work/stderr")"

    : >"$sd/requests.log"
    out=$(rpc "$(call memory_read '{"namespace":5,"title":"t","max_bytes":2000,"tail":true}')" \
        "$(call memory_search '{"query":"a b","namespaces":["a",3,"b"],"limit":4}')" \
        "$(call memory_upsert '{"namespace":"global","title":"t","content":"c","kind":"semantic","if_match":"e1"}')" \
        "$(call memory_delete '{"title":"x"}')" \
        "$(call read_page '"not an object"')" \
        "$(call Read_Page '{}')" \
        "$(call create_page '{"title":"T"}')" \
        "$(call generate_bulk '{"type":"pin","count":0}')" \
        "$(call generate_password '{"type":"pin","length":30}')" \
        "$(call list_pages '{"folder":"work/notes"}')" \
        "$(call bootstrap_project '{"namespace":"x"}')" \
        '{"jsonrpc":"2.0","id":9,"method":"resources/list"}' \
        '{"jsonrpc":"2.0","id":10,"method":"resources/read","params":{"uri":"nuvrel://memory/my-proj/a/b%2Fc"}}')
    check_jq delete-204 '.[3].result.structuredContent == {"deleted":true}' "$out"
    check_jq args-not-object '.[4].result.content[0].text == "Error: Missing '"'"'path'"'"' parameter"' "$out"
    check_jq unknown-tool '.[5].result.content[0].text == "Error: Unknown tool: Read_Page"' "$out"
    check_jq bulk-one-pin '(.[7].result.content[0].text | fromjson) as $v | ($v | length) == 1 and ($v[0] | test("^[0-9]{12}$")) and (.[7].result | has("structuredContent") | not)' "$out"
    check_jq pin-capped '.[8].result.structuredContent.value | test("^[0-9]{12}$")' "$out"
    check_jq bootstrap-both '.[10].result.structuredContent | keys_unsorted == ["project","global","namespace"]' "$out"
    check_jq resource-listing '[.[11].result.resources[] | [.uri, .name, .description]] == [["nuvrel://memory-guide","memory-guide","How memory is organised in this vault and how to use it"],["nuvrel://memory/my-proj/Build%20%26%20test","my-proj/Build & test","semantic memory in namespace '"'"'my-proj'"'"', stale, not yet reviewed by the vault owner"],["nuvrel://memory/my-proj/plain","my-proj/plain","memory memory in namespace '"'"'my-proj'"'"'"],["nuvrel://memory/global/Build%20%26%20test","global/Build & test","semantic memory in namespace '"'"'global'"'"', stale, not yet reviewed by the vault owner"],["nuvrel://memory/global/plain","global/plain","memory memory in namespace '"'"'global'"'"'"]]' "$out"
    check_jq resource-read '.[12].result.contents[0] == {"uri":"nuvrel://memory/my-proj/a/b%2Fc","mimeType":"text/markdown","text":"remembered","_meta":{"stale":false,"reviewed":true,"etag":"2026-01-02T03:04:05Z"}}' "$out"
    check_jq request-table '[.[] | [.method, .path, .if_match, (.body // "" | if . == "" then null else fromjson end)]] == [
        ["GET","/api/status",null,null],
        ["GET","/api/memory/my-proj/t?max_bytes=2000&tail=true",null,null],
        ["GET","/api/memory/search?q=a%20b&namespaces=a%2Cb&limit=4",null,null],
        ["PUT","/api/memory/global","e1",{"title":"t","content":"c","tags":null,"ttl_hours":null,"custom_meta":null,"kind":"semantic","valid_from":null,"valid_until":null,"superseded_by":null,"verified_on":null}],
        ["DELETE","/api/memory/my-proj/x",null,null],
        ["POST","/api/pages",null,{"title":"T","folder":"general","content":""}],
        ["GET","/api/pages?folder=work%2Fnotes",null,null],
        ["POST","/api/memory/my-proj/bootstrap",null,{}],
        ["POST","/api/memory/global/bootstrap",null,{}],
        ["GET","/api/memory/my-proj",null,null],
        ["GET","/api/memory/global",null,null],
        ["GET","/api/memory/my-proj/a%2Fb%2Fc",null,null]]' "$(requests)"
    stop_standin

    # --- The start-up line for each answer of the status check.
    for status in 401 403; do
        standin "$status"
        NUVREL_API_PORT=$port rpc >/dev/null
        stop_standin
        line=$(cat "$work/stderr")
        case $status in
        401) want="[mcp] Token nvrn_…ijkl is not one the vault open in Nuvrel knows; every tool call will be refused until it is replaced. Run \`nuvrel mcp doctor\` to see which config file holds a stale token, or \`nuvrel mcp install <client>\` to issue a fresh shared one." ;;
        403) want="[mcp] Nuvrel answered 403 on port $port for nvrn_…ijkl; the vault may be locked. Tool calls retry on each request." ;;
        esac
        [[ $line == "$want" ]] && ok "startup-$status" || bad "startup-$status" "$line"
    done
    closed=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    out=$(NUVREL_API_PORT=$closed rpc "$(call vault_status '{}')")
    [[ $(cat "$work/stderr") == "[mcp] Nuvrel is not reachable on port $closed. Open the app and unlock the vault; tool calls retry on each request." ]] \
        && ok startup-unreachable || bad startup-unreachable "$(cat "$work/stderr")"
    check_jq unreachable-tool '.[0].result.isError == true and (.[0].result.content[0].text | startswith("Error: Request failed: "))' "$out"

    # --- A listener of another user never sees the token.
    if [[ $(id -u) == 0 ]]; then
        standin 200 65534
        out=$(NUVREL_API_PORT=$port rpc "$(call vault_status '{}')")
        stop_standin
        [[ $(cat "$work/stderr") == "[mcp] Nuvrel is not reachable on port $port. Open the app and unlock the vault; tool calls retry on each request." ]] \
            && ok foreign-startup || bad foreign-startup "$(cat "$work/stderr")"
        check_jq foreign-tool ".[0].result.content[0].text == \"Error: Request failed: the listener on port $port is not owned by this user; the token was not sent\"" "$out"
        [[ ! -s $sd/requests.log ]] && ok foreign-nothing-sent || bad foreign-nothing-sent "$(requests)"
    else
        ok "foreign listener (skipped: needs root)"
    fi
fi

if [[ $part == browser ]]; then
    # A job that stays queued: the pending notice within 55 s, and the loop answers again.
    standin 200
    export NUVREL_API_TOKEN=nvrs_abcdefghijkl NUVREL_API_PORT=$port
    start=$SECONDS
    out=$(rpc "$(call browser_login '{"page":"ai/github.md"}')" '{"jsonrpc":"2.0","id":2,"method":"ping"}')
    took=$((SECONDS - start))
    check_jq browser-pending '.[0].result.structuredContent == {"id":"job 1","state":"pending","message":"the browser has not reported back yet; check the page in the browser"} and .[1] == {"jsonrpc":"2.0","id":2,"result":{}}' "$out"
    ((took <= 55)) && ok "browser-within-55s ($took s)" || bad browser-within-55s "$took s"
    check_jq browser-requests '.[1] | [.method, .path, (.body | fromjson)] == ["POST","/api/browser/login/ai%2Fgithub.md",{"label":null,"url":null,"submit":true}]' "$(requests)"
    check_jq browser-polls '[.[2:][] | .path] | all(. == "/api/browser/login/job%201") and length >= 40' "$(requests)"
fi
finish
