#!/usr/bin/env bash
# Generators through the dev host, judged by python: uniformity by chi-square, the word list of
# the Debian package, the figures of the strength rating, and the files the export writes.
# Usage: generators.sh DEVHOST SOURCE_DIR
set -euo pipefail
DEVHOST=$1
SRC=$2
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
W=$work
call() { "$DEVHOST" call "$@" 2>/dev/null; }

call generate_bulk '{"genType":"password","optionsJson":"{\"length\":32,\"special\":true}","count":1000}' >"$W/passwords.json"
call generate_bulk '{"genType":"passphrase","optionsJson":"{\"word_count\":6,\"word_list\":\"eff\",\"separator\":\" \"}","count":1000}' >"$W/passphrases.json"
call generate_bulk '{"genType":"pin","optionsJson":"{\"length\":12}","count":1000}' >"$W/pins.json"

# 300 distinct symbols: more than one byte can index. A hang here is the fault.
/usr/bin/python3 -c 'import json; print(json.dumps("".join(chr(0x100 + i) for i in range(300))))' >"$W/set300.json"
set300=$(cat "$W/set300.json")
one='{"options":{"length":128,"uppercase":false,"lowercase":false,"numbers":false,"special":true,"custom_special":'"$set300"'}}'
timeout 60 "$DEVHOST" call generate_password "$one" >"$W/wide_one.json" 2>/dev/null || abort "300-symbol password did not end"
opts=$(jq -c '.options' <<<"$one")
call generate_bulk "$(jq -cn --arg o "$opts" '{genType:"password",optionsJson:$o,count:1000}')" >"$W/wide_bulk.json"

call generate_passphrase '{"options":{"word_count":12,"word_list":"bip39"}}' >"$W/bip39.json"
call generate_pin '{"options":{"length":6}}' >"$W/pin6.json"
call check_password_strength '{"password":""}' >"$W/empty.json"
# Sixteen distinct symbols: pool 32, no penalties, 80 bits; so is a 16-character password over 32 symbols.
call check_password_strength '{"password":"!#%&(*,.:<>@[]^{"}' >"$W/eighty_check.json"
call generate_password '{"options":{"length":16,"uppercase":false,"lowercase":false,"numbers":false,"special":true,"custom_special":"ABCDEFGHIJKLMNOPQRSTUVWXYZ!#%&*+"}}' >"$W/eighty_gen.json"

# Export: owner-only file, guarded CSV cells; the open vault and an unknown format are refused.
VAULT="$W/vault"
mkdir "$VAULT"
call export_generated "$(jq -cn --arg p "$W/out.csv" '{values:["=1+1","a\"b"],filePath:$p,format:"csv"}')" >"$W/export_ok.json"
printf 'earlier' >"$W/kept.csv"
! call export_generated "$(jq -cn --arg p "$W/kept.csv" '{values:["x"],filePath:$p,format:"CSV"}')" >"$W/export_csv_upper.json" \
    || abort "CSV accepted"
set +e
call create_vault "$(jq -cn --arg d "$VAULT" '{password:"correct horse battery",vaultDir:$d}')" \
    export_generated "$(jq -cn --arg p "$VAULT/general/gen.csv" '{values:["s3cret"],filePath:$p,format:"csv"}')" \
    >"$W/export_vault.json"
set -e

/usr/bin/python3 "$SRC/tests/peers/generators_check.py" "$W" || abort "judged by python"
finish
