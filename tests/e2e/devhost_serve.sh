#!/bin/bash
# Black-box checks of `nuvrel-devhost serve` with curl: the embedded front end and its policy,
# the command road, and the refusals of calls without the token, for another Host or Origin.
# Usage: devhost_serve.sh PATH-TO-nuvrel-devhost
set -u
host_bin="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
at_exit='kill $pid 2>/dev/null; wait $pid 2>/dev/null; pid='
"$host_bin" serve --port 0 >"$work/out" 2>"$work/err" &
pid=$!
until_true 'grep -q "^http://" "$work/out" 2>/dev/null || ! kill -0 $pid 2>/dev/null'
url=$(head -1 "$work/out")
if [[ ! "$url" =~ ^http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{32})$ ]]; then
    abort "listening line: '$url'" "$(cat "$work/err")"
fi
port=${BASH_REMATCH[1]} token=${BASH_REMATCH[2]}
base="http://127.0.0.1:$port"

# The entry page for the root, a name without extension and any unknown path.
curl -s "$base/" >"$work/index.html"
check entry-page-has-root "$(grep -c '<div id="root">' "$work/index.html")" 1
for p in /index /no/such/path "/index.html?x=1"; do
    check "entry page for $p" "$(curl -s "$base$p" | sha256sum)" "$(sha256sum <"$work/index.html")"
done

# The policy: the configured text with the script hashes in script-src only.
policy=$(curl -s -D - -o /dev/null "$base/" | tr -d '\r' | sed -n 's/^Content-Security-Policy: //p')
stripped=$(sed -E "s/ 'sha256-[A-Za-z0-9+/=]{44}'//g" <<<"$policy")
check policy-text "$stripped" "default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost https://app.nuvrel.example https://nuvrel.example; frame-src https://www.youtube.com https://*.www.youtube.com https://youtube.com https://*.youtube.com https://player.vimeo.com https://*.player.vimeo.com https://open.spotify.com https://*.open.spotify.com https://codepen.io https://*.codepen.io https://codesandbox.io https://*.codesandbox.io https://stackblitz.com https://*.stackblitz.com https://www.google.com https://*.www.google.com https://maps.google.com https://*.maps.google.com https://gist.github.com https://*.gist.github.com; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
style=$(tr ';' '\n' <<<"$policy" | grep 'style-src')
check style-src-untouched "$style" " style-src 'self' 'unsafe-inline'"
check content-type-html "$(curl -s -o /dev/null -w '%{content_type}' "$base/")" "text/html"

# The entry page's inline script is listed by its hash.
inline=$(python3 -c "import re,sys;print(''.join(re.findall(r'<script>(.*?)</script>',open(sys.argv[1]).read(),re.S)),end='')" "$work/index.html")
inline_hash="'sha256-$(printf '%s' "$inline" | openssl dgst -sha256 -binary | base64)'"
check inline-script-hash-listed "$(grep -cF -- "$inline_hash" <<<"$policy")" 1

# Every script the page loads: text/javascript, its SHA-256 among the script-src hashes.
scripts=$(grep -o 'src="/assets/[^"]*\.js"' "$work/index.html" | sed 's/^src="//; s/"$//')
[ -n "$scripts" ] || bad "no hashed script in the entry page"
for s in $scripts; do
    check "hashed name $s" "$([[ "$s" =~ ^/assets/[A-Za-z0-9_.@-]+-[A-Za-z0-9_-]{8}\.js$ ]] && echo yes)" yes
    check "type of $s" "$(curl -s -o "$work/script.js" -w '%{content_type}' "$base$s")" "text/javascript"
    h="'sha256-$(openssl dgst -sha256 -binary "$work/script.js" | base64)'"
    check "hash of $s in script-src" "$(tr ';' '\n' <<<"$policy" | grep script-src | grep -cF -- "$h")" 1
    check "no policy on $s" "$(curl -s -D - -o /dev/null "$base$s" | grep -ci '^content-security-policy')" 0
done
png=$(grep -o '/assets/logo-[a-z]*-splash-[A-Za-z0-9_-]*\.png' "$work/script.js" | head -1)
check png-type "$(curl -s -o /dev/null -w '%{content_type}' "$base$png")" "image/png"
check root-copy-same-bytes "$(curl -s "$base/logo-dark-splash.png" | sha256sum)" \
    "$(curl -s "$base$(grep -o '/assets/logo-dark-splash-[A-Za-z0-9_-]*\.png' "$work/script.js" | head -1)" | sha256sum)"

# The command road.
ipc() { curl -s -X POST -H "X-Nuvrel-Token: $token" -H 'Content-Type: application/json' "$@" "$base/__ipc"; }
check ipc-success "$(ipc -d '{"cmd":"vault_exists_at","args":{"path":"/nonexistent"}}')" '{"ok":true,"value":false}'
check ipc-error "$(ipc -d '{"cmd":"git_log","args":{}}')" '{"ok":false,"value":"vault not open"}'
check ipc-unknown "$(ipc -d '{"cmd":"nope"}')" '{"ok":false,"value":"Command nope not found"}'
check ipc-builtin "$(ipc -d '{"cmd":"plugin:app|version"}')" '{"ok":true,"value":"4.2.0"}'
check ipc-builtin-refused "$(ipc -d '{"cmd":"plugin:window|set_title"}')" \
    '{"ok":false,"value":"plugin:window|set_title not allowed on window \"main\""}'
check ipc-same-origin "$(ipc -H "Origin: $base" -d '{"cmd":"plugin:app|name"}')" '{"ok":true,"value":"Nuvrel"}'
check ipc-localhost-host "$(curl -s -X POST -H "Host: localhost:$port" -H "X-Nuvrel-Token: $token" \
    -d '{"cmd":"plugin:app|name"}' "$base/__ipc")" '{"ok":true,"value":"Nuvrel"}'

# Refusals: 403 with an empty body.
refused() {  # refused NAME CURL-ARGS...
    local name="$1"; shift
    local code body
    body=$(curl -s -o - -w '\n%{http_code}' "$@")
    code=${body##*$'\n'}; body=${body%$'\n'*}
    check "$name" "$code:${body}" "403:"
}
refused no-token -X POST -d '{"cmd":"plugin:app|name"}' "$base/__ipc"
# The last digit changed (it may already be 0).
wrong="${token%?}$([ "${token: -1}" = 0 ] && echo 1 || echo 0)"
refused wrong-token -X POST -H "X-Nuvrel-Token: $wrong" -d '{"cmd":"plugin:app|name"}' "$base/__ipc"
refused token-in-query-not-for-ipc -X POST -d '{"cmd":"plugin:app|name"}' "$base/__ipc?token=$token"
refused foreign-origin -X POST -H "X-Nuvrel-Token: $token" -H 'Origin: http://evil.example' -d '{}' "$base/__ipc"
refused null-origin -X POST -H "X-Nuvrel-Token: $token" -H 'Origin: null' -d '{}' "$base/__ipc"
refused other-port-origin -X POST -H "X-Nuvrel-Token: $token" -H "Origin: http://127.0.0.1:$((port + 1))" -d '{}' "$base/__ipc"
refused foreign-host -X POST -H "X-Nuvrel-Token: $token" -H 'Host: evil.example' -d '{}' "$base/__ipc"
refused emit-no-token -X POST -d '{"event":"x"}' "$base/__emit"
refused events-no-token "$base/__events"
refused events-foreign-host -H 'Host: rebound.example' "$base/__events?token=$token"

# An emitted event reaches an open stream.
curl -sN "$base/__events?token=$token" >"$work/events" &
cpid=$!
until_true 'grep -q ": open" "$work/events" 2>/dev/null'
curl -s -X POST -H "X-Nuvrel-Token: $token" -d '{"event":"pages-changed","payload":{"n":1}}' "$base/__emit" >/dev/null
until_true 'grep -q "^data: " "$work/events"'
kill $cpid 2>/dev/null; wait $cpid 2>/dev/null
check event-stream "$(grep '^data: ' "$work/events")" 'data: {"event":"pages-changed","payload":{"n":1}}'

finish
