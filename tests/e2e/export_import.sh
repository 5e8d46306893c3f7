#!/bin/bash
# The vault export, the secrets export and the markdown folder and zip imports through the dev
# host, judged by 7z, unzip, python's zipfile, csv and json modules and python-cryptography.
# Usage: export_import.sh PATH-TO-nuvrel-devhost PEERS-DIR
set -u
host="$1"
peers="$2"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
# Some checks leave folders without write or search rights: given back, they can be removed.
at_exit='chmod -R u+rwx "$work" 2>/dev/null'
private_home run
unset DBUS_SESSION_BUS_ADDRESS
pw='pass phrase for tests'
py=/usr/bin/python3
vault="$work/vault"
call() { "$host" call --vault "$vault" --password "$pw" "$@" 2>>"$work/host.log"; }
call_in() { local v="$1"; shift; "$host" call --vault "$v" --password "$pw" "$@" 2>>"$work/host.log"; }
args() { jq -cn "$@"; }
refusal='"crypto error: refusing to export secrets into the vault directory — the file would be committed and synced in cleartext. Choose a location outside the vault."'
secret_placeholder="[secret could not be decrypted — encrypted with a different vault's key]"

# --- A vault with every kind of page, and files that are no pages ---------------------------
mail=$(call create_page "$(args '{title:"Mail", folder:"work", content:"zebracorn hello\n:::secret[login]\nuser: me\npassword: hunter2\n:::\n"}')") ||
    abort create-pages "$(tail -n 3 "$work/host.log")"
call create_page "$(args '{title:"Ünïcode page", folder:"général", content:"plain words"}')" >/dev/null
call create_page "$(args '{title:"Say \"hi\": '"'"'ok'"'"'", folder:"general", content:"# Heading\nquoted title body"}')" >/dev/null
whole=$(call create_page "$(args '{title:"Whole", folder:"personal", content:"whole page secret text"}')" | jq -r .path)
call toggle_encryption "$(args --arg p "$whole" '{path:$p}')" >/dev/null
grep -q '^encrypted: true' "$vault/$whole" || bad whole-page-encrypted-on-disk
foreign=$($py "$peers/pages_secret_peer.py" seal "$(openssl rand -hex 32)" "$($py -c 'print(b"other vault".hex())')")
fp=$(call create_page "$(args '{title:"Foreign", folder:"work", content:"before"}')" | jq -r .path)
$py - "$vault/$fp" "$foreign" <<'EOF'
import sys
p, value = sys.argv[1], sys.argv[2]
text = open(p, encoding="utf-8").read()
open(p, "w", encoding="utf-8").write(text.replace("before", "before\n:::secret[old]\n" + value + "\n:::\nafter"))
EOF
mkdir -p "$vault/work/_media" "$vault/.securenotes/trash"
echo 'marker in media' >"$vault/work/_media/m.md"
echo 'marker in trash' >"$vault/.securenotes/trash/t.md"
echo 'marker upper' >"$vault/work/UP.MD"
echo 'marker hidden' >"$vault/work/.hidden.md"
echo 'text' >"$vault/work/note.txt"
echo 'OUTSIDE TEXT' >"$work/outside.md"
ln -s "$work/outside.md" "$vault/work/out.md"
# The pages the walk gives: regular .md files outside dot folders and _media.
(cd "$vault" && find . -name '*.md' -type f -not -path '*/.*' -not -path '*/_media/*' | sed 's|^\./||' | sort) >"$work/want-names"
npages=$(wc -l <"$work/want-names")

# --- Export with a password ---------------------------------------------------------------
out="$work/exports/vault.zip"
mkdir -p "$work/exports"
printf 'earlier file' >"$out" && chmod 644 "$out"
got=$( (umask 000 && call export_vault_complete "$(args --arg p "$out" '{filePath:$p, password:"zip pw 1"}')"))
check export-reply "$got" "$(args --arg p "$out" --argjson n "$npages" '{pages_exported:$n, secrets_exported:2, file_path:$p}')"
check export-mode-0600-under-umask-000 "$(stat -c %a "$out")" 600
check no-stray-file "$(ls -A "$work/exports")" vault.zip
check_true 7z-test-passes "7z t -p'zip pw 1' '$out' >/dev/null 2>&1"
check_true 7z-wrong-password-fails "! 7z t -p'wrong' '$out' >/dev/null 2>&1"
methods=$(7z l -slt -p'zip pw 1' "$out" | sed -n 's/^Method = //p' | sort | uniq -c | sed 's/^ *//')
check every-entry-aes256-deflate "$methods" "$npages AES-256 Deflate"
aes=$($py - "$out" <<'EOF'
import struct, sys, zipfile
seen = set()
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        x, found = i.extra, None
        while len(x) >= 4:
            hid, size = struct.unpack("<HH", x[:4])
            if hid == 0x9901:
                found = struct.unpack("<H2sBH", x[4:4 + size])
            x = x[4 + size:]
        seen.add((i.compress_type, found))
print(sorted(seen))
EOF
)
check aes-extra-vendor-2-strength-3 "$aes" "[(99, (2, b'AE', 3, 8))]"
check entry-names "$($py -c 'import sys, zipfile; print("\n".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$out")" \
    "$(cat "$work/want-names")"
utf8=$($py -c 'import sys, zipfile; print([i.flag_bits & 0x800 != 0 for i in zipfile.ZipFile(sys.argv[1]).infolist() if not i.filename.isascii()])' "$out")
check non-ascii-name-utf8-flag "$utf8" "[True]"
mkdir "$work/x" && 7z x -o"$work/x" -p'zip pw 1' "$out" >/dev/null || bad 7z-extract
mailfile="$work/x/$(jq -r .path <<<"$mail")"
check_true mail-decrypted "grep -qx 'password: hunter2' '$mailfile' && grep -qx 'encrypted: false' '$mailfile'"
check_true whole-page-decrypted "grep -qx 'whole page secret text' '$work/x/$whole' && grep -qx 'encrypted: false' '$work/x/$whole'"
check foreign-placeholder "$(sed -n '/^:::secret\[old\]$/,/^:::$/p' "$work/x/$fp")" \
    "$(printf ':::secret[old]\n%s\n\n:::' "$secret_placeholder")"
check_true nothing-outside-the-pages "! grep -rqx 'OUTSIDE TEXT\|marker in media\|marker in trash\|marker hidden\|marker upper' '$work/x'"

# A plain archive without a password, or with an empty one.
for p in null '""'; do
    plain="$work/exports/plain.zip"
    call export_vault_complete "$(args --arg f "$plain" --argjson p "$p" '{filePath:$f, password:$p}')" >/dev/null
    check "plain-archive-$p" "$(7z l -slt "$plain" | sed -n 's/^Method = //p' | sort -u)" Deflate
    check_true "plain-archive-unzip-test-$p" "unzip -tq '$plain' >/dev/null"
done
grep -q 'no password given' "$work/host.log" && ok plain-archive-warning-logged || bad plain-archive-warning-logged

# A failure after the archive was built (the target is a folder) keeps what was there and leaves
# no partial file.
mkdir -p "$work/exports/adir" && echo keep >"$work/exports/adir/f"
check late-failure "$(call export_vault_complete "$(args --arg p "$work/exports/adir" '{filePath:$p}')")" \
    '"I/O error: Is a directory (os error 21)"'
check late-failure-no-stray-file "$(ls -A "$work/exports" | tr '\n' ' ')$(cat "$work/exports/adir/f")" "adir plain.zip vault.zip keep"
rm -rf "$work/exports/adir"

# Refused: nothing is written, not even a folder.
mkdir -p "$work/links" && ln -s "$vault" "$work/links/to-vault"
before=$(cd "$vault" && find . | sort | md5sum)
for t in "$vault/x.zip" "$work/links/to-vault/x.zip" "$vault/missing/x.zip" "$work/links/missing/../to-vault/x.zip"; do
    check "refused-$t" "$(call export_vault_complete "$(args --arg p "$t" '{filePath:$p, password:"p"}')")" "$refusal"
done
check refused-wrote-nothing "$(cd "$vault" && find . | sort | md5sum)" "$before"

# --- Secrets only -------------------------------------------------------------------------
call create_page "$(args '{title:"Cases", folder:"work", content:":::secret[formula]\n=1+1\n:::\n:::secret[fields]\nuser: u\nhost: h:1\nnote line\n:::\n:::secret[value]\njust words\nmore words\n:::\n:::secret[api]\nAPI Key: k-1\n:::\n"}')" >/dev/null
csv="$work/exports/s.csv"
jsn="$work/exports/s.json"
got=$(call export_secrets_only "$(args --arg p "$csv" '{filePath:$p, format:"csv"}')")
check secrets-csv-reply "$got" "$(args --arg p "$csv" '{pages_exported:3, secrets_exported:6, file_path:$p}')"
check secrets-csv-mode "$(stat -c %a "$csv")" 600
check secrets-csv-python "$($py -c '
import csv, json, sys
rows = list(csv.reader(open(sys.argv[1], newline="", encoding="utf-8")))
print(json.dumps(rows[0]), json.dumps(sorted([r[2], r[3]] for r in rows[1:] if r[0] == "Cases")))' "$csv")" \
    '["page", "folder", "label", "value"] [["api", "API Key: k-1"], ["fields", "user: u\nhost: h:1\nnote line"], ["formula", "'"'"'=1+1"], ["value", "just words\nmore words"]]'
call export_secrets_only "$(args --arg p "$jsn" '{filePath:$p, format:"json"}')" >/dev/null
check secrets-json-python "$($py -c '
import json, sys
rows = [r for r in json.load(open(sys.argv[1], encoding="utf-8")) if r["page"] == "Cases"]
print(json.dumps(sorted([r["label"], r.get("fields"), r.get("value")] for r in rows)))' "$jsn")" \
    '[["api", {"API Key": "k-1"}, null], ["fields", {"host": "h:1", "user": "u"}, null], ["formula", null, "=1+1"], ["value", null, "just words\nmore words"]]'
check_true secrets-json-no-final-break "[[ \$(tail -c 1 '$jsn') == ']' ]]"
back=$(call preview_import "$(args --arg p "$jsn" '{filePath:$p, format:"NuvrelJson", columnMappings:null}')")
check secrets-json-reads-back "$(jq -c '[.[] | select(.title == "Mail") | .fields]' <<<"$back")" \
    '[[{"key":"password","value":"hunter2"},{"key":"user","value":"me"}]]'
rm -f "$work/exports/S.csv"
check secrets-unknown-format "$(call export_secrets_only "$(args --arg p "$work/exports/S.csv" '{filePath:$p, format:"CSV"}')")" \
    '"invalid frontmatter: unknown export format: CSV"'
check_true secrets-unknown-format-wrote-nothing "[[ ! -e '$work/exports/S.csv' ]]"
check secrets-refused-in-vault "$(call export_secrets_only "$(args --arg p "$vault/s.csv" '{filePath:$p, format:"csv"}')")" "$refusal"

# --- Our export back in -------------------------------------------------------------------
today=$(date +%Y%m%d)
v2="$work/vault2"
call_in "$v2" touch_activity '{}' >/dev/null
commits=$(git -C "$v2" rev-list --count HEAD)
mkdir -p "$XDG_RUNTIME_DIR/nuvrel/import-stale1" && echo x >"$XDG_RUNTIME_DIR/nuvrel/import-stale1/f"
for bad_pw in null '"wrong"'; do
    check "zip-import-password-$bad_pw" "$(call_in "$v2" import_from_zip "$(args --arg z "$out" --argjson p "$bad_pw" '{zipPath:$z, password:$p}')")" \
        "$([[ $bad_pw == null ]] && echo '"I/O error: zip entry error: No password provided"' || echo '"I/O error: zip entry error: Wrong password provided"')"
done
check_true zip-import-failed-left-no-page "[[ ! -e '$v2/imported-$today' ]]"
got=$(call_in "$v2" import_from_zip "$(args --arg z "$out" '{zipPath:$z, password:"zip pw 1"}')")
check zip-import-reply "$got" "$(args --argjson n "$npages" '{imported:$n, skipped:0, errors:[]}')"
check zip-import-one-commit "$(git -C "$v2" rev-list --count HEAD)" "$((commits + 1))"
check zip-import-commit-title "$(git -C "$v2" log -1 --format=%s | sed 's/ — .*//')" "Update: Import $npages entries"
check import-folders-gone "$(ls -A "$XDG_RUNTIME_DIR/nuvrel")" ""
hits=$(call_in "$v2" search_pages '{"query":"zebracorn","scope":"all","includeAiMemory":false,"limit":10}' | jq -r '.[].path')
check_true zip-import-searchable "[[ '$hits' == imported-$today/work/* ]]" "$hits"
call_in "$v2" export_vault_complete "$(args --arg p "$work/exports/again.zip" '{filePath:$p}')" >/dev/null
# Titles and bodies of both archives: every page of ours, and the imported pages of the other.
pairs() {  # pairs FOLDER: (title, body) of every page file below it
    $py - "$1" <<'EOF'
import pathlib, sys
out = []
for p in pathlib.Path(sys.argv[1]).rglob("*.md"):
    front, body = p.read_text(encoding="utf-8")[4:].split("\n---\n", 1)
    title = [l for l in front.split("\n") if l.startswith("title: ")][0]
    out.append(repr((title, body)))
print("\n".join(sorted(out)))
EOF
}
mkdir "$work/y" && 7z x -o"$work/y" "$work/exports/again.zip" >/dev/null || bad 7z-extract-again
pairs "$work/x" >"$work/pairs-out"
pairs "$work/y/imported-$today" >"$work/pairs-again"
check_true zip-import-same-titles-and-bodies "cmp -s '$work/pairs-out' '$work/pairs-again'" \
    "$(diff "$work/pairs-out" "$work/pairs-again" | head -n 20)"
check_true zip-import-counted-every-page "[[ \$(wc -l <'$work/pairs-out') == $npages ]]"

# Archives of other writers: ZipCrypto by zip -P, AES by 7z.
mkdir -p "$work/src1/sub" && printf '# First\nbody one\n' >"$work/src1/a.md" && printf 'second\n' >"$work/src1/sub/b.md"
(cd "$work/src1" && zip -qr -P 'zc pw' "$work/zc.zip" . && 7z a -tzip -mem=AES256 -p'7z pw' "$work/7z.zip" . >/dev/null)
check zipcrypto-import "$(call_in "$v2" import_from_zip "$(args --arg z "$work/zc.zip" '{zipPath:$z, password:"zc pw"}')")" \
    '{"imported":2,"skipped":0,"errors":[]}'
check 7z-aes-import "$(call_in "$v2" import_from_zip "$(args --arg z "$work/7z.zip" '{zipPath:$z, password:"7z pw"}')")" \
    '{"imported":2,"skipped":0,"errors":[]}'

# --- Hostile archives made by python's zipfile --------------------------------------------
v3="$work/vault3"
call_in "$v3" touch_activity '{}' >/dev/null
$py - "$work" <<'EOF'
import struct, sys, zipfile
w = sys.argv[1]
with zipfile.ZipFile(w + "/names.zip", "w") as z:
    for n in ["../x.md", "/x.md", "a/../../x.md", "C:/x.md", "..\\x.md"]:
        z.writestr(zipfile.ZipInfo(n), "ESCAPED")
    z.writestr("ok.md", "fine page")
    link = zipfile.ZipInfo("link.md")
    link.external_attr = (0o120777 << 16)
    z.writestr(link, "/etc/passwd")
with zipfile.ZipFile(w + "/zeros.zip", "w", zipfile.ZIP_DEFLATED) as z:
    block = bytes(100 << 20)
    for i in range(3):
        z.writestr("z%d.md" % i, block)
with zipfile.ZipFile(w + "/liar.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("liar.md", bytes(100 << 20))
data = bytearray(open(w + "/liar.zip", "rb").read())
struct.pack_into("<I", data, 22, 1000)  # local header: uncompressed size
cd = data.rfind(b"PK\x01\x02")
struct.pack_into("<I", data, cd + 24, 1000)  # central directory: uncompressed size
open(w + "/liar.zip", "wb").write(data)
EOF
got=$(call_in "$v3" import_from_zip "$(args --arg z "$work/names.zip" '{zipPath:$z}')")
check hostile-names-passed-over "$got" '{"imported":2,"skipped":0,"errors":[]}'
check_true nothing-escaped "[[ ! -e /x.md ]] && ! find '$work' -name x.md | grep -q ."
linkpage=$(grep -rl '^title: link$' "$v3/imported-$today")
check_true link-entry-read-as-text "grep -qx '/etc/passwd' '$linkpage' && ! grep -q 'root:' '$linkpage'"
for z in zeros liar; do
    t0=${EPOCHREALTIME/[.,]/}
    got=$(call_in "$v3" import_from_zip "$(args --arg z "$work/$z.zip" '{zipPath:$z}')")
    echo "     ($z refused after $(((${EPOCHREALTIME/[.,]/} - t0) / 1000)) ms, the dev host's start and unlock included)"
    check "$z-refused" "$got" '"I/O error: archive exceeds the 268435456 byte import limit"'
    check "$z-no-page" "$(find "$v3/imported-$today" -name "z*.md" -o -name "liar*.md" | wc -l)" 0
    check "$z-no-import-folder" "$(ls -A "$XDG_RUNTIME_DIR/nuvrel")" ""
done

# --- Markdown folders ---------------------------------------------------------------------
f="$work/folder"
mkdir -p "$f/sub" "$f/.hidden"
printf '# A\nalpha text\n' >"$f/a.md"
printf 'bee text\n' >"$f/sub/b.markdown"
echo c >"$f/.hidden/c.md"
echo d >"$f/d.MD"
echo e >"$f/e.txt"
got=$(call_in "$v3" utility_import_folder "$(args --arg f "$f" '{folderPath:$f, targetFolder:"from-disk"}')")
check folder-import "$got" '{"imported":2,"skipped":0,"errors":[]}'
check folder-import-places "$(cd "$v3/from-disk" && find . -name '*.md' | sed 's|/[^/]*$||' | sort | tr '\n' ' ')" ". ./sub "
mkdir -p "$f/loop" && ln -s "$f" "$f/loop/again" && ln -s "$work/outside.md" "$f/out.md" && ln -s "$work" "$f/up" && mkfifo "$f/fifo.md"
got=$(timeout 60 "$host" call --vault "$v3" --password "$pw" utility_import_folder \
    "$(args --arg f "$f" '{folderPath:$f, targetFolder:"again"}')" 2>>"$work/host.log")
check folder-import-links-and-fifo "$got" \
    '{"imported":2,"skipped":0,"errors":["fifo: not a regular file","out: Too many levels of symbolic links (os error 40)"]}'
check_true outside-text-nowhere "! grep -rq 'OUTSIDE TEXT' '$v3'"
got=$(call_in "$v3" utility_import_folder "$(args --arg f "$f" '{folderPath:$f, targetFolder:"../up"}')")
check_true folder-import-refused-target "[[ '$got' == '\"invalid folder name: '* && ! -e '$work/up' ]]" "$got"
check folder-import-missing-source "$(call_in "$v3" utility_import_folder "$(args --arg f "$work/none" '{folderPath:$f, targetFolder:"t"}')")" \
    "$(jq -cn --arg f "$work/none" '"page not found: Source folder not found: " + $f')"
finish
