#!/bin/bash
# Files the command line reads and writes for secret references: `inject --out` never writes
# resolved secrets into the vault's tracked folders (links resolved, the file need not exist
# yet), and the env file, the template and standard input are read up to 16 MiB only, so an
# endless input (/dev/zero) ends in an error, not in a process that grows until it is killed.
# Against the python stand-in of the local API that records every request.
# Usage: cli_files.sh PATH-TO-nuvrel STANDIN   (run inside its own dbus-run-session)
set -u
bin=$(readlink -f "$1")
standin="$2"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
private_home run
unset NUVREL_API_TOKEN NUVREL_API_PORT
vault="$work/vault"
mkdir -p "$vault/general" "$vault/.git" "$vault/.securenotes"
export NUVREL_VAULT_DIR="$vault"

log="$work/requests.jsonl"
routes="$work/routes.json"
printf '%s' '{"GET /api/pages/db/secret":{"status":200,"body":"{\"items\":[{\"label\":\"main\",\"fields\":{\"password\":\"s3cr3t-pw\"}}]}"}}' >"$routes"
start_standin "$work/port" "stand-in did not start" /usr/bin/python3 "$standin" "$work/port" "$log" "$routes"
export NUVREL_API_PORT=$standin_port
token=nvrs_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef

# One run: out/err/rc, the requests it made in $work/req, its wall time in $ms and its peak
# memory in $kib. A reader without a bound would grow without end: the address space is capped,
# so such a fault ends in a failed allocation here instead of taking the machine's memory.
call() {
    local stdin=$1
    shift
    : >"$log"
    local start=${EPOCHREALTIME/[.,]/}
    NUVREL_API_TOKEN=$token prlimit --as=$((4 << 30)) -- /usr/bin/time -f %M -o "$work/kib" \
        timeout 60 "$bin" "$@" >"$work/out" 2>"$work/err" <"$stdin"
    rc=$?
    ms=$(((${EPOCHREALTIME/[.,]/} - start) / 1000))
    kib=$(tail -1 "$work/kib")
    cp "$log" "$work/req"
}

printf 'pw=nuvrel://secret/db#password\n' >"$work/tpl"
refusal() { echo "Error: refusing to write $1 inside the vault folder, where the history would keep it; choose a path outside the vault or under .securenotes"; }

# --- inject --out into the vault: refused before any secret is asked for, nothing written.
ln -s "$vault/general" "$work/linked"
ln -s "$vault/general/target.md" "$work/dangling"
ln -s "$vault" "$work/vault-link"
# name | --out as given | the file that must stay absent
while IFS='|' read -r name out absent; do
    call /dev/null inject "$work/tpl" --out "$out"
    check_true "inject-refused-$name" '[[ $rc == 1 && $(cat "$work/err") == "$(refusal "$out")" && ! -s $work/req && ! -e $absent && ! -s $work/out ]]' \
        "rc $rc" "err [$(cat "$work/err")]" "requests [$(cat "$work/req")]" "$(ls -la "$(dirname "$absent")")"
done <<EOF
page|$vault/general/x.md|$vault/general/x.md
new-folder|$vault/general/sub/x.md|$vault/general/sub
vault-itself|$vault|$vault/.tmp-none
git|$vault/.git/x|$vault/.git/x
linked-folder|$work/linked/y.md|$vault/general/y.md
linked-vault|$work/vault-link/general/z.md|$vault/general/z.md
dotdot|$work/home/../vault/general/w.md|$vault/general/w.md
EOF
# A relative name from inside the vault.
(cd "$vault/general" && NUVREL_API_TOKEN=$token "$bin" inject "$work/tpl" --out rel.md >"$work/out" 2>"$work/err" </dev/null)
rc=$?
check_true inject-refused-relative '[[ $rc == 1 && $(cat "$work/err") == "$(refusal rel.md)" && ! -e $vault/general/rel.md ]]' \
    "rc $rc" "err [$(cat "$work/err")]"
# Outside the vault, and under .securenotes (never committed), the file is written as before; a
# link outside the vault is replaced, not followed into it.
while IFS='|' read -r name out; do
    call /dev/null inject "$work/tpl" --out "$out"
    check_true "inject-written-$name" '[[ $rc == 0 && $(cat "$out") == "pw=s3cr3t-pw" && $(stat -c %a "$out") == 600 && $(cat "$work/err") == "nuvrel: wrote $out (owner-only)" ]]' \
        "rc $rc" "err [$(cat "$work/err")]"
done <<EOF
outside|$work/filled
securenotes|$vault/.securenotes/filled
link-out-of-vault|$work/dangling
EOF
check_true inject-link-not-followed '[[ ! -L $work/dangling && ! -e $vault/general/target.md ]]' "$(ls -la "$work" "$vault/general")"

# --- Readers stop at 16 MiB. name | stdin | expected error | args...
mib16=$((16 << 20))
head -c "$mib16" /dev/zero | tr '\0' '#' >"$work/exact"
{ cat "$work/exact"; printf '#'; } >"$work/over"
# A reader that does not stop is ended by the call's time-out (status 124), so the status alone
# shows that it stopped by itself; no time is asked of a loaded machine.
reader() {
    local name=$1 stdin=$2 want=$3
    shift 3
    call "$stdin" "$@"
    check_true "$name" '[[ $rc == 1 && $(cat "$work/err") == "$want" && ! -s $work/req && $kib -lt 1000000 ]]' \
        "rc $rc in $ms ms, $kib KiB" "err [$(head -c 300 "$work/err")]" "requests [$(head -c 300 "$work/req")]"
}
reader env-file-dev-zero /dev/null "Error: env file /dev/zero is larger than 16 MiB" run --env-file /dev/zero -- /bin/true
reader env-file-over /dev/null "Error: env file $work/over is larger than 16 MiB" run --env-file "$work/over" -- /bin/true
reader template-dev-zero /dev/null "Error: template /dev/zero is larger than 16 MiB" inject /dev/zero
reader template-stdin-dev-zero /dev/zero "Error: stdin is larger than 16 MiB" inject -
reader create-stdin-dev-zero /dev/zero "Error: stdin is larger than 16 MiB" create Title
reader update-stdin-dev-zero /dev/zero "Error: stdin is larger than 16 MiB" update a.md
reader memory-upsert-stdin-dev-zero /dev/zero "Error: stdin is larger than 16 MiB" memory upsert Title --ns agent
# The one-line readers of standard input: a passphrase, the vault password.
ssh-keygen -q -t ed25519 -N 'key pass' -C t -f "$work/id_test" || abort ssh-keygen
reader ssh-add-passphrase-dev-zero /dev/zero "Error: passphrase is larger than 16 MiB" \
    ssh add "$work/id_test" --passphrase-stdin
: >"$vault/.securenotes/vault.key"
NUVREL_SERVE_PASSPHRASE='serve pass' reader serve-init-key-dev-zero /dev/zero \
    "Error: vault password from stdin is larger than 16 MiB" serve init-key --vault "$vault" --out "$work/serve.key"
# Exactly 16 MiB is still read whole.
call /dev/null run --env-file "$work/exact" -- /bin/true
check_true env-file-exact '[[ $rc == 0 ]]' "rc $rc" "err [$(head -c 300 "$work/err")]"
call /dev/null inject "$work/exact" --out "$work/exact-out"
check_true template-exact '[[ $rc == 0 ]] && cmp -s "$work/exact" "$work/exact-out"' "rc $rc" "err [$(head -c 300 "$work/err")]"
call "$work/exact" inject -
check_true template-stdin-exact '[[ $rc == 0 ]] && cmp -s "$work/exact" "$work/out"' "rc $rc" "err [$(head -c 300 "$work/err")]"

finish
