#!/bin/bash
# The inbox through one `nuvrel-devhost call --stdin` process that stays unlocked while files are
# dropped: imports into their folder and the index, whole files only, one page per file,
# refusals that lose nothing, secrets kept out of the history, and the key lock stopping the
# watcher until the next unlock.
# Usage: inbox_devhost.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
at_exit='exec 3>&- 2>/dev/null'
private_home
mkdir -p "$HOME" "$work/stage" "$work/outside"
unset DBUS_SESSION_BUS_ADDRESS
vault="$work/vault"
box="$vault/.inbox"
pw='pass phrase for tests'
logged() { grep -cF -- "$1" "$work/err"; }
# Page files outside the inbox that hold the text.
pages_with() { grep -rlF --exclude-dir=.inbox --exclude-dir=.securenotes --exclude-dir=.git -- "$1" "$vault" | wc -l; }
answers=0
reply=
# Sends one call and waits for its answer, left in $reply.
send() {
    echo "$1 $2" >&3
    answers=$((answers + 1))
    reply="no answer to $1"
    until_true '[[ $(wc -l <"$work/out") -ge $answers ]]' || return 1
    reply=$(sed -n "${answers}p" "$work/out")
}

# The vault exists before the process that keeps it open.
new_vault "$vault"
mkfifo "$work/in"
"$host" call --vault "$vault" --password "$pw" --stdin <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"
until_true '[[ $(logged "[inbox] Watching") -ge 1 ]]' && ok watching || abort watching "$(cat "$work/err")"

# A file with a header, moved in: a page in its folder, found by search.
printf -- '---\ntitle: "Trip plan"\nfolder: travel\ntags: [flights, hotel]\n---\nQuokka itinerary\n' >"$work/stage/trip.md"
start=$(date +%s%N)
mv "$work/stage/trip.md" "$box/"
# The page lands before the source goes, and is written under a temporary name first.
if until_true '[[ -n $(ls "$vault/travel/"*.md 2>/dev/null) && ! -e "$box/trip.md" ]]'; then
    ok "moved-file-imported (after $((($(date +%s%N) - start) / 1000000)) ms)"
else
    bad moved-file-imported "$(cat "$work/err")"
fi
page=$(basename "$(ls "$vault/travel/"*.md)")
grep -q '^title: Trip plan$' "$vault/travel/$page" && grep -q '^- flights$' "$vault/travel/$page" &&
    ! grep -q '^---$' <(sed '1,/^---$/d' "$vault/travel/$page" | sed '1,/^---$/d') &&
    [[ ! -e "$box/trip.md" ]] && ok header-applied || bad header-applied "$(cat "$vault/travel/$page")"
send search_pages '{"query":"quokka","scope":"all","includeAiMemory":false,"limit":10}'
[[ "$(jq -r '.[0].path' <<<"$reply")" == "travel/$page" ]] && ok found-by-search || bad found-by-search "$reply"

# Written in three parts a second apart through one open file: one page with all three.
{
    echo 'first part'
    sleep 1
    echo 'second part'
    sleep 1
    echo 'third part'
} >"$box/parts.md"
until_true '[[ ! -e "$box/parts.md" ]]'
f=$(grep -rlF --exclude-dir=.inbox 'first part' "$vault/general" 2>/dev/null)
[[ $(pages_with 'first part') == 1 ]] && grep -q 'second part' "$f" && grep -q 'third part' "$f" &&
    ok three-parts-one-page || bad three-parts-one-page "$(cat "$work/err")"

# One file written, renamed away (out of the inbox, or to a name it does not take) and back,
# twenty times: each content is one page at most, the last one exactly one.
for i in $(seq 20); do
    away="$work/stage/round.md"
    ((i % 2)) && away="$box/round.away"
    printf 'Round-Content-%02d\n' "$i" >"$box/round.md"
    mv "$box/round.md" "$away" 2>/dev/null
    mv "$away" "$box/round.md" 2>/dev/null
done
until_true '[[ ! -e "$box/round.md" ]]'
twice=
for i in $(seq 20); do
    n=$(pages_with "$(printf 'Round-Content-%02d' "$i")")
    ((n > 1)) && twice+="round $i: $n pages; "
done
[[ -z "$twice" && $(pages_with Round-Content-20) == 1 ]] && ok one-page-per-source ||
    bad one-page-per-source "${twice:-none twice}" "last content: $(pages_with Round-Content-20) pages"

# Links, a FIFO and an oversized file are not imported; a later file still is.
echo 'Outside-Wombat-Text' >"$work/outside/secret.md"
sum=$(sha256sum <"$work/outside/secret.md")
ln -s "$work/outside/secret.md" "$work/stage/sym.md"
ln "$work/outside/secret.md" "$work/stage/hard.md"
mkfifo "$work/stage/pipe.md"
mv "$work/stage/sym.md" "$work/stage/hard.md" "$work/stage/pipe.md" "$box/"
head -c $((11 * 1024 * 1024)) /dev/zero | tr '\0' a >"$box/big.md"
echo 'Later-Numbat-Text' >"$box/later.md"
until_true '[[ $(pages_with Later-Numbat-Text) == 1 ]]' && ok later-file-imported || bad later-file-imported "$(cat "$work/err")"
[[ $(pages_with Outside-Wombat-Text) == 0 && "$(sha256sum <"$work/outside/secret.md")" == "$sum" ]] &&
    [[ -L "$box/sym.md" && -e "$box/hard.md" && -p "$box/pipe.md" ]] &&
    ok links-and-fifo-not-imported || bad links-and-fifo-not-imported "$(cat "$work/err")"
[[ $(pages_with aaaaaaaaaaaaaaaa) == 0 && $(stat -c %s "$box/failed/big.md" 2>/dev/null) == $((11 * 1024 * 1024)) ]] &&
    ok big-file-quarantined || bad big-file-quarantined "$(ls -la "$box" "$box/failed" 2>&1)"

# Three files of one name that are not UTF-8: all three survive in the quarantine.
for i in 1 2 3; do
    printf 'bad \xff\xfe %s\n' "$i" >"$box/bad.md"
    until_true '[[ ! -e "$box/bad.md" ]]'
done
kept=0
for i in 1 2 3; do
    printf 'bad \xff\xfe %s\n' "$i" >"$work/want"
    for q in "$box/failed/"*bad*.md; do cmp -s "$q" "$work/want" && kept=$((kept + 1)) && break; done
done
[[ $kept == 3 ]] && ok non-utf8-all-kept || bad non-utf8-all-kept "$(ls "$box/failed")"

# A PEM private key outside any block: the page is encrypted whole.
printf 'deploy key\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAA\n-----END OPENSSH PRIVATE KEY-----\n' \
    >"$box/deploy.md"
until_true '[[ -n $(ls "$vault/general/"*-deploy.md 2>/dev/null) ]]'
pem=$(ls "$vault/general/"*-deploy.md 2>/dev/null)
[[ -n "$pem" ]] && ! grep -q BEGIN "$pem" && grep -q '^auto_encrypted: true$' "$pem" &&
    ok pem-page-encrypted || bad pem-page-encrypted "$(cat "$pem" 2>&1)"

# After the key lock the watcher ends and a new file waits; the next unlock imports it, once.
send key_lock_vault '{}'
[[ "$reply" == null ]] || bad key-lock-answer "$reply"
until_true '[[ $(logged "[inbox] Watcher stopped") -ge 1 ]]' && ok watcher-stopped || bad watcher-stopped
echo 'Waiting-Quoll-Text' >"$box/waiting.md"
[[ -e "$box/waiting.md" && $(pages_with Waiting-Quoll-Text) == 0 ]] && ok file-waits-while-locked || bad file-waits-while-locked
send unlock_vault "$(jq -cn --arg p "$pw" --arg d "$vault" '{password: $p, vaultDir: $d}')"
[[ "$reply" == null && ! -e "$box/waiting.md" && $(pages_with Waiting-Quoll-Text) == 1 ]] &&
    ok imported-by-unlock || bad imported-by-unlock "$reply" "$(ls "$box")"

# End of input: the process commits and ends; the history holds no key and nothing of the inbox.
exec 3>&-
wait "$pid"
pid=
[[ $(pages_with Waiting-Quoll-Text) == 1 && $(logged "waiting.md ->") == 1 ]] && ok imported-once || bad imported-once
git -C "$vault" log -p --all | grep -q BEGIN && bad pem-in-history || ok no-pem-in-history
[[ -z "$(git -C "$vault" ls-files .inbox)" && -z "$(git -C "$vault" log --all --name-only --format= | grep '^\.inbox/')" ]] &&
    ok inbox-never-tracked || bad inbox-never-tracked
[[ -n "$(git -C "$vault" ls-files "travel/$page")" && -n "$(git -C "$vault" ls-files "general/$(basename "$pem")")" ]] &&
    ok imports-committed || bad imports-committed "$(git -C "$vault" status --short)"
git -C "$vault" fsck --strict >/dev/null 2>&1 && ok git-fsck || bad git-fsck
finish
