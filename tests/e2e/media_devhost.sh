#!/bin/bash
# The media commands through the dev host on a fresh vault, judged by Pillow, python-cryptography,
# git and the files on disk: sizes refused before reading, names by content, sealing both ways,
# decompression bombs refused within a small memory, exact output sizes and no metadata.
# Usage: media_devhost.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
py=/usr/bin/python3
peer="$(cd "$(dirname "$0")/../peers" && pwd)/media_check.py"
work_dir
private_home
export TMPDIR="$work/tmp"
mkdir -p "$HOME" "$TMPDIR" "$work/out"
unset DBUS_SESSION_BUS_ADDRESS
vault="$work/vault"
pw='pass phrase for tests'
pics="$HOME/pics"
call() { "$host" call --vault "$vault" --password "$pw" "$@" 2>>"$work/host.log"; }
# The peak memory of one dev host run, in KiB, into $rss; its answers on standard output.
measured() { /usr/bin/time -o "$work/rss" -f %M "$host" call --vault "$vault" --password "$pw" "$@" 2>>"$work/host.log"; }
# Previews need no vault: nothing but the decoder's own memory.
measured_bare() { /usr/bin/time -o "$work/rss" -f %M "$host" call "$@" 2>>"$work/host.log"; }
rss() { tail -n 1 "$work/rss"; }
inspect() { $py "$peer" inspect "$1"; }
args() { jq -cn "$@"; }

$py "$peer" make "$pics" || abort "peer could not make the pictures"
call create_page '{"title":"Start","folder":"personal","content":"x\n"}' >/dev/null

# A file above the ceiling is refused from its size alone: no more memory than a call that
# only looks at the file's metadata.
measured stat_source_file "$(args --arg p "$pics/big.png" '{sourcePath: $p}')" >/dev/null
base=$(rss)
out=$(measured save_media_from_path "$(args --arg p "$pics/big.png" '{folder: "personal", sourcePath: $p, encrypt: false}')")
want='"invalid media: attachment too large: 28.6 MB — this vault'"'"'s limit is 5 MB (Nuvrel allows at most 25 MB)"'
[[ "$out" == "$want" ]] && ok too-large-text || bad too-large-text "$out"
(($(rss) - base < 16000)) && ok too-large-not-read || bad too-large-not-read "base $base KiB, save $(rss) KiB"

# A capitalised extension is stored lower-case under 16 hex digits; the same picture twice is one file.
save_photo=$(args --arg p "$pics/photo.PNG" '{folder: "personal", sourcePath: $p, encrypt: false}')
out=$(call save_media_from_path "$save_photo" save_media_from_path "$save_photo")
first=$(sed -n 1p <<<"$out")
md=$(jq -r .md_path <<<"$first")
[[ "$md" =~ ^_media/[0-9a-f]{16}\.png$ ]] && cmp -s "$vault/personal/$md" "$pics/photo.PNG" &&
    ok stored-lower-case-by-hash || bad stored-lower-case-by-hash "$out"
[[ "$(jq -r .rel_path <<<"$first")" == "$(sed -n 2p <<<"$out" | jq -r .rel_path)" &&
    $(ls "$vault/personal/_media" | wc -l) == 1 ]] && ok same-picture-one-file || bad same-picture-one-file "$out"
git -C "$vault" log --format=%s | grep -q "Added media: $md" && ok history-records-save || bad history-records-save

# A folder that delete_media would refuse takes no attachment either.
for folder in 'a//b' 'a\b' '_media' '  '; do
    out=$(call save_media_from_path "$(args --arg f "$folder" --arg p "$pics/photo.PNG" '{folder: $f, sourcePath: $p, encrypt: false}')")
    [[ $out == '"invalid folder name: '* ]] && ok "folder-refused $folder" || bad "folder-refused $folder" "$out"
done
[[ -z $(find "$vault" -path "$vault/.git" -prune -o -path "$vault/personal" -prune -o -name '*.png' -print) ]] &&
    ok refused-folders-hold-nothing || bad refused-folders-hold-nothing "$(find "$vault" -name '*.png')"

# A folder given with blanks around it: stored in the trimmed folder, which the reply names.
png=$($py -c 'import json, sys; print(json.dumps(list(open(sys.argv[1], "rb").read())))' "$pics/photo.PNG")
out=$(call save_media "$(args --argjson d "$png" '{folder: " work ", data: $d, extension: "png", encrypt: false}')")
rel=$(jq -r .rel_path <<<"$out")
[[ $rel =~ ^work/_media/[0-9a-f]{16}\.png$ ]] && cmp -s "$vault/$rel" "$pics/photo.PNG" && ok trimmed-folder-named ||
    bad trimmed-folder-named "$out"

# Sealed: the peer opens it with the vault's key; "size" is the plaintext's; a later plain save keeps it sealed.
strip=$(args --arg p "$pics/strip.png" '{folder: "trips", sourcePath: $p, encrypt: true}')
out=$(call save_media_from_path "$strip")
sealed_rel=$(jq -r .rel_path <<<"$out")
[[ "$(jq -r .sealed <<<"$out")" == true && "$(jq -r .size <<<"$out")" == "$(stat -c %s "$pics/strip.png")" ]] &&
    $py "$peer" open-sealed "$vault" "$pw" "$vault/$sealed_rel" "$work/out/opened.png" &&
    cmp -s "$work/out/opened.png" "$pics/strip.png" && ok sealed-opens-with-peer || bad sealed-opens-with-peer "$out"
cp "$vault/$sealed_rel" "$work/out/sealed.copy"
out=$(call save_media_from_path "$(jq -c '.encrypt = false' <<<"$strip")")
[[ "$(jq -r .sealed <<<"$out")" == true ]] && cmp -s "$vault/$sealed_rel" "$work/out/sealed.copy" &&
    ok plain-save-keeps-sealed || bad plain-save-keeps-sealed "$out"

# A header claiming 20000 x 20000 is refused at once, within 64 MiB.
out=$(measured_bare preview_image_transform "$(args --arg p "$pics/claims-huge.png" \
    '{sourcePath: $p, params: {format: "png", rotation: 0, quality: 80}}')")
[[ "$out" == '"invalid media: failed to decode image: image of 20000x20000 pixels exceeds the limit of 16384 pixels per side"' ]] &&
    (($(rss) < 65536)) && ok bomb-refused-small || bad bomb-refused-small "$out" "$(rss) KiB"

# Exact output sizes, judged by Pillow.
size_of() { inspect "$vault/$(jq -r .rel_path <<<"$1")" | jq -r '"\(.format) \(.width)x\(.height)"'; }
transform() {  # transform SOURCE PARAMS
    call process_and_save_media "$(args --arg p "$pics/$1" --argjson q "$2" \
        '{folder: "personal", sourcePath: $p, params: $q, encrypt: false}')"
}
out=$(transform wide.png '{"format":"png","rotation":0,"quality":80}')
[[ "$(size_of "$out")" == "PNG 8192x5000" ]] && ok wide-squeezed-to-8192 || bad wide-squeezed-to-8192 "$out"
out=$(transform photo.PNG '{"format":"jpeg","width":333,"rotation":0,"quality":85}')
[[ "$(size_of "$out")" == "JPEG 333x199" && "$(jq -r .md_path <<<"$out")" == *.jpg ]] &&
    ok width-333-gives-199 || bad width-333-gives-199 "$out"
out=$(transform strip.png '{"format":"original","rotation":90,"quality":80}')
[[ "$(size_of "$out")" == "PNG 150x300" ]] && ok rotation-90 || bad rotation-90 "$out"
# No metadata in what comes out: no eXIf, no text, no colour profile.
png=$(transform exif.png '{"format":"png","rotation":0,"quality":80}')
jpg=$(transform exif.png '{"format":"jpeg","rotation":0,"quality":80}')
in=$(inspect "$pics/exif.png")
pout=$(inspect "$vault/$(jq -r .rel_path <<<"$png")")
jout=$(inspect "$vault/$(jq -r .rel_path <<<"$jpg")")
[[ "$(jq -c .chunks <<<"$in")" == *eXIf* && "$(jq -c .chunks <<<"$pout")" == '["IHDR","IDAT","IEND"]' &&
    "$(jq -r .exif <<<"$jout")" == false && "$(jq -r .exif <<<"$pout")" == false ]] &&
    ok outputs-without-metadata || bad outputs-without-metadata "$in" "$pout" "$jout"
out=$(call preview_image_transform "$(args --arg p "$pics/photo.PNG" \
    '{sourcePath: $p, params: {format: "webp", percent: 50, rotation: 0, quality: 80}}')")
jq -r .preview_data_url <<<"$out" | sed 's/^data:image\/jpeg;base64,//' | base64 -d >"$work/out/preview.jpg"
[[ "$(jq -c '[.original_width,.original_height,.output_width,.output_height]' <<<"$out")" == "[1000,600,500,300]" &&
    "$(inspect "$work/out/preview.jpg" | jq -r '"\(.format) \(.width)x\(.height)"')" == "JPEG 400x240" ]] &&
    ok preview-sizes || bad preview-sizes "${out:0:300}"

# The commands over stored attachments, one table: command, JSON, expected answer (a jq test on it).
name=$(basename "$sealed_rel")
call create_page "$(args --arg n "$name" '{title: "Trip", folder: "trips", content: "![strip](_media/\($n) \"t\")\n"}')" >/dev/null
call create_page "$(args --arg n "$name" '{title: "Deeper", folder: "trips/old", content: "![strip](_media/\($n))\n"}')" >/dev/null
mkdir -p "$vault/.hidden/_media" && cp "$pics/photo.PNG" "$vault/.hidden/_media/x.png"
ln -s "$vault/trips" "$vault/trips/old/loop"  # a cycle the usage walk must end
files=$(find "$vault" -path "$vault/.hidden" -prune -o -path '*/_media/*' -type f -print | wc -l)
bytes=$(find "$vault" -path "$vault/.hidden" -prune -o -path '*/_media/*' -type f -printf '%s\n' | awk '{s += $1} END {print s}')
plain_size=$(stat -c %s "$pics/strip.png")
table=(
    "media_references|{\"folder\":\"trips\",\"mdPath\":\"_media/$name\"}|(.pages | length) == 1 and (.pages[0] | test(\"^trips/[^/]+[.]md$\")) and .unchecked_encrypted == 0"
    "media_usage|{}|.files == $files and .bytes == $bytes"
    "read_media_data_url|{\"folder\":\"trips\",\"mdPath\":\"_media/$name\",\"includeData\":false}|.sealed == true and .size == $plain_size and .data_url == \"\" and .ext == \"png\" and .rel_path == \"trips/_media/$name\""
    "read_media_data_url|{\"folder\":\"trips\",\"mdPath\":\"_media/$name\",\"includeData\":true}|.sealed == true and (.data_url | startswith(\"data:image/png;base64,iVBOR\"))"
    "set_media_sealed|{\"relPath\":\"$sealed_rel\",\"encrypt\":false}|.sealed == false and .size == $plain_size"
    "set_media_sealed|{\"relPath\":\"$sealed_rel\",\"encrypt\":true}|.sealed == true and .md_path == \"_media/$name\""
    "export_media|{\"relPath\":\"$sealed_rel\",\"destPath\":\"$work/out/exported.png\"}|. == null"
    "export_media|{\"relPath\":\"$sealed_rel\",\"destPath\":\"$vault/personal/leak.png\"}|. == \"crypto error: refusing to export secrets into the vault directory — the file would be committed and synced in cleartext. Choose a location outside the vault.\""
    "key_lock_vault|{}|. == null"
    "read_media_data_url|{\"folder\":\"trips\",\"mdPath\":\"_media/$name\",\"includeData\":false}|.sealed == true and .size == $plain_size"
    "read_media_data_url|{\"folder\":\"trips\",\"mdPath\":\"_media/$name\",\"includeData\":true}|. == \"crypto error: this attachment is encrypted; unlock the vault to open it\""
    "set_media_sealed|{\"relPath\":\"$sealed_rel\",\"encrypt\":false}|. == \"vault not open\""
)
before_table=$(git -C "$vault" rev-parse HEAD)
input=""
for row in "${table[@]}"; do
    IFS='|' read -r cmd json _ <<<"$row"
    input+="$cmd $json"$'\n'
done
mapfile -t answers < <(printf '%s' "$input" | call --stdin)
for i in "${!table[@]}"; do
    IFS='|' read -r cmd json test <<<"${table[$i]}"
    if [[ "$(jq -r "$test" <<<"${answers[$i]:-}" 2>/dev/null)" == true ]]; then
        ok "table-$i-$cmd"
    else
        bad "table-$i-$cmd" "$json" "${answers[$i]:-no answer}"
    fi
done
cmp -s "$work/out/exported.png" "$pics/strip.png" && ok export-is-plaintext || bad export-is-plaintext
[[ ! -e "$vault/personal/leak.png" ]] && ok export-refused-wrote-nothing || bad export-refused-wrote-nothing
head -c 16 "$vault/$sealed_rel" | grep -q 'NUVREL-SEALED-1' && ok resealed-on-disk || bad resealed-on-disk
log=$(git -C "$vault" log --format=%s)
# One batch: the last title of the session names the commit.
grep -q "Encrypted media: $sealed_rel" <<<"$log" &&
    ok history-records-sealing || bad history-records-sealing "$log"

# delete_media removes a link, never its target.
ln -s "$vault/personal/$md" "$vault/personal/_media/alias.png"
out=$(call delete_media '{"relPath":"personal/_media/alias.png"}')
[[ "$out" == null && ! -L "$vault/personal/_media/alias.png" && -f "$vault/personal/$md" ]] &&
    ok delete-removes-link-only || bad delete-removes-link-only "$out"

git -C "$vault" fsck --strict >/dev/null 2>&1 && ok git-fsck || bad git-fsck
# The later plain save never put the sealed picture's plaintext into the history.
plain_seen=0
for c in $(git -C "$vault" rev-list "$before_table" -- "$sealed_rel"); do
    git -C "$vault" show "$c:$sealed_rel" | head -c 16 | grep -q 'NUVREL-SEALED-1' || plain_seen=1
done
((plain_seen == 0)) && ok history-holds-only-sealed || bad history-holds-only-sealed
finish
