#!/bin/bash
# The self-updater against the loopback stand-in over https: a package signed with the test
# key (prehashed and legacy signatures) replaces the target; a tampered package, one signed by
# another key, one whose signed comment does not name the offered version and an older version
# are refused and the target stays as it was; without a key
# the updater says updates are not configured. The judge of signatures is the minisign tool.
# Usage: updater.sh PATH-TO-nuvrel-devhost STANDINS_DIR
set -u
devhost=$(realpath "$1") standins=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
cd "$work"
mkdir srv
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout srv.key -out srv.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >san.ext
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out srv.pem 2>/dev/null
minisign -G -W -p test.pub -s test.key >/dev/null
minisign -G -W -p other.pub -s other.key >/dev/null

start_standin port "" "$standins/update_server.py" srv srv.pem srv.key port
port=$standin_port

printf 'old executable\n' >target && chmod 0751 target
cp target target.orig
export NUVREL_TEST_UPDATE_ENDPOINT="https://127.0.0.1:$port/api/v1/updates/{{target}}/{{arch}}"
export NUVREL_TEST_UPDATE_PUBKEY="$(base64 -w0 test.pub)"
export NUVREL_TEST_UPDATE_CA="$work/ca.pem" NUVREL_TEST_UPDATE_TARGET="$work/target"

publish() {  # publish VERSION PACKAGE SIGFILE
    cp "$2" srv/pkg
    printf '{"version":"%s","notes":"fixes","pub_date":"2026-12-01T00:00:00Z","url":"https://127.0.0.1:%s/files/pkg","signature":"%s"}' \
        "$1" "$port" "$(base64 -w0 "$3")" >srv/manifest.json
}
update() { "$devhost" call 'plugin:updater|check' '{}' 'plugin:updater|download_and_install' '{"rid":1}' 2>/dev/null; }

# No update published: the check answers null and asks exactly one URL.
check no-update "$("$devhost" call 'plugin:updater|check' '{}' 2>/dev/null)" null
check one-url "$(cat srv/requests.log)" "/api/v1/updates/linux/$(uname -m)"

# A package signed by another key, a tampered one, an older version: refused, target unchanged.
printf 'new executable 4.3.0\n' >pkg
minisign -S -s other.key -m pkg -x other.sig -t "nuvrel 4.3.0" >/dev/null </dev/null
publish 4.3.0 pkg other.sig
check other-key "$(update | tail -1)" '"update refused: signature was made by another key"'
check other-key-unchanged "$(cmp -s target target.orig && echo same)" same

minisign -S -s test.key -m pkg -t "nuvrel 4.3.0" >/dev/null </dev/null
printf 'new executable 4.3.0 with something added\n' >tampered
publish 4.3.0 tampered pkg.minisig
check tampered "$(update | tail -1)" '"update refused: signature verification failed"'
check tampered-unchanged "$(cmp -s target target.orig && echo same)" same

# A changed trusted comment breaks the global signature.
sed '3s/.*/trusted comment: nuvrel 9.9.9/' pkg.minisig >comment.sig
publish 4.3.0 pkg comment.sig
check trusted-comment "$(update | tail -1)" '"update refused: trusted comment signature verification failed"'

# The signed comment names the version: an older signed release offered as 4.3.0, and packages
# signed with comments that name no version or another one, are refused.
printf 'old executable 4.1.0\n' >old41
minisign -S -s test.key -m old41 -t "nuvrel 4.1.0" >/dev/null </dev/null
publish 4.3.0 old41 old41.minisig
check replayed-older "$(update | tail -1)" '"update refused: the signed version does not match the offer"'
check replayed-older-unchanged "$(cmp -s target target.orig && echo same)" same
for comment in "nightly build 17" "nuvrel 4.3.0 " "nuvrel 4.3" "Nuvrel 4.3.0"; do
    minisign -S -s test.key -m pkg -x other-comment.sig -t "$comment" >/dev/null </dev/null
    publish 4.3.0 pkg other-comment.sig
    check "comment '$comment'" "$(update | tail -1)" '"update refused: the signed version does not match the offer"'
    check "comment '$comment' unchanged" "$(cmp -s target target.orig && echo same)" same
done

publish 4.1.0 pkg pkg.minisig
check older "$(update)" "$(printf 'null\n"no update with id 1"')"
check older-unchanged "$(cmp -s target target.orig && echo same)" same
publish 4.2.0 pkg pkg.minisig
check same-version "$("$devhost" call 'plugin:updater|check' '{}' 2>/dev/null)" null

# The good package, prehashed signature: installed, mode kept; minisign agrees it is the signed file.
publish 4.3.0 pkg pkg.minisig
out=$(update)
check check-reply "$(head -1 <<<"$out" | jq -c '{rid,currentVersion,version,date,body}')" \
    '{"rid":1,"currentVersion":"4.2.0","version":"4.3.0","date":"2026-12-01T00:00:00Z","body":"fixes"}'
check installed-reply "$(tail -1 <<<"$out")" null
check installed "$(cmp -s target pkg && echo same)" same
check mode-kept "$(stat -c %a target)" 751
check minisign-agrees "$(minisign -V -p test.pub -m target -x pkg.minisig -q && echo verified)" verified

# A legacy (not prehashed) signature is accepted too.
cp target.orig target
printf 'new executable 4.3.1\n' >pkg2
minisign -S -l -s test.key -m pkg2 -t "nuvrel 4.3.1" >/dev/null </dev/null
publish 4.3.1 pkg2 pkg2.minisig
check legacy-installed "$(update | tail -1)" null
check legacy-same "$(cmp -s target pkg2 && echo same)" same

# Install before download, and an unknown update id.
check install-first "$("$devhost" call --keep-going 'plugin:updater|check' '{}' 'plugin:updater|install' '{"rid":1}' 2>/dev/null | tail -1)" \
    '"the update has not been downloaded"'
check unknown-rid "$("$devhost" call 'plugin:updater|download' '{"rid":7}' 2>/dev/null)" '"no update with id 7"'

# The stand-in's certificate is not trusted without the test CA.
check untrusted "$(NUVREL_TEST_UPDATE_CA=/etc/ssl/certs/ca-certificates.crt "$devhost" call 'plugin:updater|check' '{}' 2>/dev/null | grep -c 'failed')" 1

# No key: not configured.
check not-configured "$(NUVREL_TEST_UPDATE_PUBKEY= "$devhost" call 'plugin:updater|check' '{}' 2>/dev/null)" '"updates are not configured"'
finish
