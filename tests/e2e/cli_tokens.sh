#!/bin/bash
# Vault discovery and `tokens` from outside: the registry file judged by python's hashlib and
# json, the keychain by the Secret Service itself.
# Usage: cli_tokens.sh PATH-TO-nuvrel   (run inside its own dbus-run-session)
set -u
bin="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
private_home
unset NUVREL_VAULT_DIR NUVREL_API_TOKEN
mkdir -p "$HOME"
appdir="$XDG_CONFIG_HOME/app.nuvrel.desktop"
# make_vault DIR: settings that carry a vault id, as the app leaves them.
make_vault() {
    mkdir -p "$1/.securenotes" && printf '{"vault_id": "%s"}\n' 5d0c6a9e-3b1f-4e7a-9c2d-8f4b6a1e0c37 >"$1/.securenotes/config.json"
}

# --- A folder that holds no vault is refused, and nothing is written into it.
novault='Error: This vault has not been opened in the app yet; unlock it once first.'
mkdir "$work/empty"
for args in "list" "create X" "create --secrets X" "revoke 0123"; do
    read -ra words <<<"$args"
    for dir in "$work/empty" "$work/missing"; do
        out=$(NUVREL_VAULT_DIR="$dir" "$bin" tokens "${words[@]}" 2>&1)
        rc=$?
        left=$(if [[ -e $dir ]]; then ls -A "$dir"; else echo absent; fi)
        check "no-vault ${dir##*/} tokens $args" "$rc $out|$left" "1 $novault|$([[ $dir == */missing ]] && echo absent)"
    done
done
# Settings without a vault id are no vault the app made or opened either.
mkdir -p "$work/unopened/.securenotes" && echo '{}' >"$work/unopened/.securenotes/config.json"
out=$(NUVREL_VAULT_DIR="$work/unopened" "$bin" tokens create X 2>&1)
rc=$?
check no-vault-id "$rc $out|$(ls -A "$work/unopened/.securenotes")" "1 $novault|config.json"

# --- Discovery. The variable is trimmed of blanks and line ends and taken unchecked.
vault="$work/vault one"
make_vault "$vault"
NUVREL_VAULT_DIR=" $vault"$'\n' "$bin" tokens create X >/dev/null 2>&1
[[ -f "$vault/.securenotes/clients.json" ]] && ok env-dir-trimmed || bad env-dir-trimmed "$(ls -R "$work")"

# A record naming a folder without .securenotes/config.json is passed over for ~/Nuvrel.
mkdir -p "$appdir" "$work/novault/.securenotes/config.json"
make_vault "$HOME/Nuvrel"
printf '%s\n' "$work/novault" >"$appdir/last-vault.txt"
NUVREL_VAULT_DIR='   ' "$bin" tokens create X >/dev/null 2>&1
[[ -f "$HOME/Nuvrel/.securenotes/clients.json" && ! -e "$work/novault/.securenotes/clients.json" ]] \
    && ok last-vault-without-config-ignored || bad last-vault-without-config-ignored "$(ls -R "$work")"
# One that holds it is taken, line end and all.
make_vault "$work/last"
printf '%s\n' "$work/last" >"$appdir/last-vault.txt"
"$bin" tokens create X >/dev/null 2>&1
[[ -f "$work/last/.securenotes/clients.json" ]] && ok last-vault-taken || bad last-vault-taken "$(ls -R "$work")"
# No home folder at all: the variable does not help.
out=$(env -u HOME NUVREL_VAULT_DIR="$vault" "$bin" tokens list 2>&1)
rc=$?
home_known=$(env -u HOME /usr/bin/python3 -c 'import pwd,os; print(pwd.getpwuid(os.getuid()).pw_dir)')
if [[ -n $home_known ]]; then
    ok "no-home (skipped: the password database names a home)"
elif [[ $rc == 1 && $out == "Error: Cannot find vault: no home dir" ]]; then
    ok no-home
else
    bad no-home "$rc $out"
fi

export NUVREL_VAULT_DIR="$work/v"
make_vault "$NUVREL_VAULT_DIR"

# --- list on a folder without a registry.
out=$("$bin" tokens list 2>&1)
[[ $? == 0 && $out == "No API clients registered." ]] && ok list-empty || bad list-empty "$out"

# --- create: one 69-character token on stdout, its SHA-256 stored for the trimmed name.
"$bin" tokens create "  Deploy script  " >"$work/out" 2>"$work/err"
rc=$?
token=$(cat "$work/out")
lines=$(wc -l <"$work/out")
if [[ $rc == 0 && $lines == 1 && ${#token} == 69 && $token =~ ^nvrn_[0-9a-f]{64}$ ]]; then
    ok create-stdout
else
    bad create-stdout "rc $rc lines $lines: $token"
fi
judge=$(/usr/bin/python3 - "$NUVREL_VAULT_DIR/.securenotes/clients.json" "$token" <<'PY'
import hashlib, json, sys
reg = json.load(open(sys.argv[1]))
want = hashlib.sha256(sys.argv[2].encode()).hexdigest()
hits = [c for c in reg["clients"] if c["token_hash"] == want]
print(hits[0]["name"] + "|" + hits[0]["id"] + "|" + hits[0]["scope"] if len(hits) == 1 else "none")
PY
)
IFS='|' read -r name id scope <<<"$judge"
[[ $name == "Deploy script" && $scope == Notes ]] && ok create-hash-stored || bad create-hash-stored "$judge"
want_err="Created client \"Deploy script\" (id $id). This token is shown once; it is not stored."
[[ $(cat "$work/err") == "$want_err" ]] && ok create-notice || bad create-notice "$(cat "$work/err")"

secret=$("$bin" tokens create --secrets "Ops bot" 2>/dev/null)
[[ $secret =~ ^nvrs_[0-9a-f]{64}$ ]] && ok create-secrets || bad create-secrets "$secret"
"$bin" tokens create X --namespaces ' a,,b,a' --namespaces c >/dev/null 2>&1
"$bin" tokens create Y --namespaces , >/dev/null 2>&1

# Refusals save nothing.
before=$(sha256sum "$NUVREL_VAULT_DIR/.securenotes/clients.json")
long81=$(printf 'n%.0s' $(seq 81))
for args in "X --namespaces a.b" "$long81" "   "; do
    read -ra words <<<"$args"
    [[ $args == "   " ]] && words=("   ")
    out=$("$bin" tokens create "${words[@]}" 2>&1)
    rc=$?
    [[ $rc == 1 && $out == Error:* ]] && ok "create refused: ${args:0:20}" || bad "create refused: ${args:0:20}" "$rc $out"
done
after=$(sha256sum "$NUVREL_VAULT_DIR/.securenotes/clients.json")
[[ $before == "$after" ]] && ok refusals-save-nothing || bad refusals-save-nothing
out=$("$bin" tokens create X --namespaces a.b 2>&1)
[[ $out == "Error: agent namespace must contain only alphanumeric, hyphens, and underscores" ]] \
    && ok namespace-refusal-text || bad namespace-refusal-text "$out"
out=$("$bin" tokens create "$(printf 'n%.0s' $(seq 80))" 2>/dev/null)
[[ -n $out ]] && ok name-of-80-accepted || bad name-of-80-accepted

# --- list: the exact columns, built by python from the file.
"$bin" tokens list >"$work/list"
/usr/bin/python3 - "$NUVREL_VAULT_DIR/.securenotes/clients.json" "$work/list" <<'PY' && ok list-layout || bad list-layout "$(cat "$work/list")"
import json, sys, datetime
reg = json.load(open(sys.argv[1]))
got = open(sys.argv[2], encoding="utf-8").read()
def row(a, b, c, d, e):
    return f"{a:<36}  {b:<8}  {c:<12}  {d:<20}  {e}\n"
want = row("id", "scope", "hint", "created", "name  [namespaces]")
for c in reg["clients"]:
    created = datetime.datetime.fromisoformat(c["created_at"].replace("Z", "+00:00"))
    name = c["name"] + (f"  [{', '.join(c['namespaces'])}]" if c.get("namespaces") else "")
    want += row(c["id"], c["scope"].lower(), c["hint"], created.strftime("%Y-%m-%d %H:%M UTC"), name)
assert "  [a, b, c]\n" in got and "  Y\n" in got, got
if got != want:
    sys.stderr.write("want:\n" + want)
    sys.exit(1)
PY

# --- revoke: once, then no such client.
out=$("$bin" tokens revoke "$id" 2>&1)
[[ $? == 0 && $out == "Revoked $id." ]] && ok revoke || bad revoke "$out"
out=$("$bin" tokens revoke "$id" 2>&1)
[[ $? == 1 && $out == "Error: No client with id $id" ]] && ok revoke-again || bad revoke-again "$out"
upper=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["clients"][0]["id"].upper())' \
    "$NUVREL_VAULT_DIR/.securenotes/clients.json")
out=$("$bin" tokens revoke "$upper" 2>&1)
[[ $? == 1 && $out == "Error: No client with id $upper" ]] && ok revoke-case-exact || bad revoke-case-exact "$out"

# --- reset-cli without a vault id touches nothing.
echo '{}' >"$NUVREL_VAULT_DIR/.securenotes/config.json"
snap() { (cd "$NUVREL_VAULT_DIR" && find . -printf '%p %s %T@\n' | sort && sha256sum .securenotes/*); }
before=$(snap)
out=$("$bin" tokens reset-cli 2>&1)
rc=$?
[[ $rc == 1 && $out == "Error: This vault has not been opened in the app yet." && $(snap) == "$before" ]] \
    && ok reset-cli-unopened || bad reset-cli-unopened "$rc $out"

# --- reset-cli with a vault id removes the CLI's keychain entry, and succeeds when there is none.
start_keyring
vid=0b5e3c1e-8a47-4c39-9d0a-3f2f1c6b7a10
echo "{\"vault_id\": \"$vid\"}" >"$NUVREL_VAULT_DIR/.securenotes/config.json"
keyring set "api-token.cli.$vid" "$token"
keyring set "api-token.cli.other" "$token"
want='Forgot this CLI'"'"'s token. Revoke the old "CLI on …" client in Settings; the next command registers a new one.'
out=$("$bin" tokens reset-cli 2>&1)
rc=$?
state="$(keyring get "api-token.cli.$vid") $(keyring get api-token.cli.other)"
[[ $rc == 0 && $out == "$want" && $state == "absent present" ]] && ok reset-cli || bad reset-cli "$rc $out" "$state"
out=$("$bin" tokens reset-cli 2>&1)
[[ $? == 0 && $out == "$want" ]] && ok reset-cli-no-entry || bad reset-cli-no-entry "$out"

finish
