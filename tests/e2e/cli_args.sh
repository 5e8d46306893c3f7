#!/bin/bash
# The command line's grammar from outside: each case's stream, first line and exit status, then
# every help screen against its golden file (NUVREL_UPDATE_GOLDEN=1 rewrites them).
# Usage: cli_args.sh PATH-TO-nuvrel FIXTURES-DIR
set -u
bin="$1"
golden="$2"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
# Parsing must never depend on or touch a real vault.
private_home
unset NUVREL_VAULT_DIR NUVREL_API_TOKEN
mkdir -p "$HOME"

# run WORDS...: sets out, err, rc.
run() {
    "$bin" "$@" >"$work/out" 2>"$work/err"
    rc=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
}

# expect STATUS STREAM FIRST-LINE WORDS...: the text is on STREAM only, its first line as given.
expect() {
    local status="$1" stream="$2" first="$3"
    shift 3
    run "$@"
    local name="$* -> $status"
    local text other
    if [[ $stream == out ]]; then text="$out" other="$err"; else text="$err" other="$out"; fi
    local line="${text%%$'\n'*}"
    if [[ $rc != "$status" ]]; then
        bad "$name" "status $rc" "stdout: $out" "stderr: $err"
    elif [[ -n $other ]]; then
        bad "$name" "unexpected text on the other stream: $other"
    elif [[ $line != "$first" ]]; then
        bad "$name" "first line: $line" "want:       $first"
    else
        ok "$name"
    fi
}

# Subcommands that reach the application stop at the test vault, which was never unlocked.
novault='Error: This vault has not been opened in the app yet; unlock it once first.'
rt=${XDG_RUNTIME_DIR:-}
[[ $rt == /* ]] || rt=/run/user/$(id -u)
# No display here: the desktop start fails (the window itself is checked under Xvfb).
desktop='Fatal: GTK application failed to start: cannot open display: '
unset DISPLAY WAYLAND_DISPLAY

# Version and help.
expect 0 out 'nuvrel 4.2.0' --version
expect 0 out 'nuvrel 4.2.0' -V
expect 0 out 'Nuvrel vault CLI' --help
expect 0 out 'Nuvrel vault CLI' -h
expect 0 out 'Create a new page' create --help
expect 0 out 'Show or pin the agent memory namespace for the current directory' namespace -h
expect 0 out 'Create a new page' help create
expect 0 out 'Serve the vault: unlock from the key file, decide requests by the policy' help serve run

# Argument errors: standard error, status 2.
expect 2 err "error: unexpected argument '--version' found" status --version
expect 2 err "error: unexpected argument '--mcp' found" status --mcp
expect 2 err "error: unrecognized subcommand 'page'" page read x
expect 2 err "error: unrecognized subcommand 'list'" mcp list
expect 2 err "error: invalid value 'x' for '--limit <LIMIT>': invalid digit found in string" log -l x
expect 2 err "error: invalid value 'x' for '--limit <LIMIT>': invalid digit found in string" log --limit x
expect 2 err "error: invalid value '18446744073709551616' for '--limit <LIMIT>': number too large to fit in target type" log -l 18446744073709551616
expect 2 err "error: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535" serve run --port 70000 --key-file k
expect 2 err "error: the argument '--folder <FOLDER>' cannot be used multiple times" create -f a -f b t
expect 2 err "error: the argument '--rotation' cannot be used multiple times" audit --rotation --rotation
expect 2 err "error: a value is required for '--length <LENGTH>' but none was supplied" generate --length -1
expect 2 err "error: the following required arguments were not provided:" read
expect 2 err "error: the following required arguments were not provided:" run
expect 2 err "error: the following required arguments were not provided:" run -e A=x
expect 2 err "error: the following required arguments were not provided:" mcp install
expect 2 err "error: the following required arguments were not provided:" serve run
expect 2 err "error: the following required arguments were not provided:" serve init-key
expect 2 err "error: unexpected argument 'b' found" search a b
expect 2 err "error: unexpected argument 'two' found" namespace init one two
expect 2 err "error: unexpected argument 'x' found" namespace show x
expect 2 err "error: unexpected value 'yes' for '--mcp' found; no more were expected" --mcp=yes
expect 2 err "error: unexpected argument '--creat' found" --creat
expect 2 err "error: unrecognized subcommand 'Status'" Status
expect 2 err "error: unrecognized subcommand 'creat'" creat t
expect 2 err "error: invalid value '"$'\xef\xbf\xbd'"' for '<QUERY>': invalid UTF-8 was detected" search $'\xff'
# A subcommand that needs one shows its help as the error.
expect 2 err 'Run the local API without the desktop app (key-file unlock, policy file)' serve
expect 2 err "SSH agent: point ssh at the vault's keys" ssh
expect 2 err 'Connect an MCP client (Claude Code, Cursor, Codex, ...) to this vault' mcp
expect 2 err 'List, create or revoke the named clients that may call the API' tokens
expect 2 err 'Manage agent memory store' memory

# Whole parses reach the dispatch; what has not been built says so with status 1.
expect 1 err "$desktop"
expect 1 err "$desktop" --tray
expect 1 err "$desktop" --tray status
# --mcp wins over a subcommand and --tray: only the MCP server runs, and the process ends with 0.
for extra in status --tray; do
    out=$(printf '{"jsonrpc":"2.0","id":1,"method":"ping"}\n' | env -u NUVREL_API_TOKEN "$bin" --mcp "$extra" 2>&1)
    rc=$?
    [[ $rc == 0 && $out == '{"jsonrpc":"2.0","id":1,"result":{}}' ]] && ok "--mcp $extra -> 0" || bad "--mcp $extra -> 0" "status $rc" "$out"
done
expect 1 err "$novault" status
expect 1 err "$novault" create 'Shopping list'
expect 1 err "$novault" create --folder=work -c '' t
expect 1 err "$novault" create -fwork -c= t
expect 1 err "$novault" read -
expect 1 err "$novault" inject -
expect 1 err "$novault" run -e A=x node app.js -e B
expect 1 err "$novault" run -e A=x -- tool --flag
expect 1 err "$novault" run -x
expect 1 err "$novault" run -- $'\xff'
nopolicy="Error: cannot read policy $HOME/Nuvrel/.securenotes/policy.toml: No such file or directory (os error 2)"
expect 1 err "$nopolicy" serve run --port 0 --key-file k
expect 1 err "$nopolicy" serve run --port=+65535 --key-file=k --ssh-agent
expect 0 out "export SSH_AUTH_SOCK='$rt/nuvrel/ssh-agent.sock'" ssh env
expect 1 err "Error: No vault at $HOME/Nuvrel. Open the vault in Nuvrel once, or pass --vault <dir>." mcp install cursor codex --separate
expect 0 out "No API activity recorded. Months on file: none" log
expect 0 out "No API activity recorded. Months on file: none" log -l +18446744073709551615
expect 0 out '{' namespace
expect 1 err 'Error: `global` is reserved for the shared namespace' namespace init global
expect 1 err "$novault" memory search q --namespaces a,b --namespaces c
expect 1 err "$novault" generate pin -l 6
expect 1 err "$novault" generate passphrase --separator=--
expect 1 err "$novault" generate password -l6 -c2

# `help NAME` is `NAME --help`; `-h` differs from `--help` by the long about alone.
cmp -s <("$bin" help create) <("$bin" create --help) && ok "help create = create --help" || bad "help create"
cmp -s <("$bin" help mcp install) <("$bin" mcp install --help) && ok "help mcp install" || bad "help mcp install"
about='Run a program with secrets in its environment, without printing them'
short=$("$bin" run -h)
long=$("$bin" run --help)
[[ $short != "$long" ]] && ok "run -h differs from --help" || bad "run -h differs from --help"
folded=$(printf '%s\n' "$long" | /usr/bin/python3 -c '
import sys
t = sys.stdin.read()
head, rest = t.split("\n\nUsage:", 1)
about = head.split("\n\n")[0]
rest = rest.replace("Print help (see a summary with '"'"'-h'"'"')", "Print help (see more with '"'"'--help'"'"')")
sys.stdout.write(about + "\n\nUsage:" + rest)')
[[ "$folded" == "$short" && "$long" == "$about"$'\n\n'"Any --env value"* ]] && ok "run: only the long about differs" \
    || bad "run: only the long about differs" "$long"
# namespace -h lists show, init and trust in this order.
order=$("$bin" namespace -h | awk '/^Commands:/{c=1;next} /^$/{c=0} c{print $1}' | tr '\n' ' ')
[[ $order == "show init trust help " ]] && ok "namespace -h order" || bad "namespace -h order" "$order"
# The root lists the 18 subcommands, then help.
roots=$("$bin" --help | awk '/^Commands:/{c=1;next} /^$/{c=0} c{print $1}' | tr '\n' ' ')
want='status search read create update list folders run inject serve ssh audit mcp log tokens namespace memory generate help '
[[ $roots == "$want" ]] && ok "root commands" || bad "root commands" "$roots"

# Golden help screens: every command's long help, and the short ones where they differ.
paths=("" status search read create update list folders run inject serve "serve run" "serve init-key" ssh "ssh env"
       "ssh list" "ssh add" audit mcp "mcp install" "mcp doctor" "mcp clients" log tokens "tokens list"
       "tokens create" "tokens revoke" "tokens reset-cli" namespace "namespace show" "namespace init"
       "namespace trust" memory "memory upsert" "memory search" "memory import" "memory compact" "memory verify"
       "memory append" "memory list" "memory read" "memory delete" "memory cleanup" generate)
# check_golden FILE WORDS...: the exact bytes of standard output, then a line with the status.
check_golden() {
    local file="$golden/$1"
    shift
    "$bin" "$@" >"$work/golden" 2>&1
    echo "status $?" >>"$work/golden"
    if [[ -n ${NUVREL_UPDATE_GOLDEN:-} ]]; then
        cp "$work/golden" "$file"
        ok "golden $(basename "$file") (rewritten)"
    elif cmp -s "$file" "$work/golden"; then
        ok "golden $(basename "$file")"
    else
        bad "golden $(basename "$file")" "$(diff "$work/golden" "$file" 2>&1 | head -20)"
    fi
}
for p in "${paths[@]}"; do
    read -ra words <<<"$p"
    check_golden "$(tr ' ' '_' <<<"${p:-root}").txt" "${words[@]}" --help
done
for p in run inject "serve run" "mcp install"; do
    read -ra words <<<"$p"
    check_golden "$(tr ' ' '_' <<<"$p")_short.txt" "${words[@]}" -h
done

finish
