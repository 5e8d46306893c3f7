#!/bin/bash
# `nuvrel namespace` from outside: the report judged by jq, the marker and the trusted-markers
# file judged by their bytes and python's JSON reader.
# Usage: namespace_cli.sh PATH-TO-nuvrel
set -u
bin="$1"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir
export HOME="$work/home" XDG_CONFIG_HOME="$work/config"
unset NUVREL_AGENT_NS
trusted="$XDG_CONFIG_HOME/nuvrel/trusted-markers.json"

proj="$HOME/code/My Project"
mkdir -p "$proj/sub"
cd "$proj" || exit 1

out=$("$bin" namespace 2>"$work/err"); rc=$?
check "show exits 0" "$rc" 0
check "folder name" "$(jq -r '.namespace + " " + .source' <<<"$out")" "my-project folder-name"
check "no marker: marker_path null, ignored_marker absent" \
    "$(jq -c '[.marker_path, has("ignored_marker"), keys_unsorted]' <<<"$out")" \
    '[null,false,["namespace","source","marker_path"]]'
check "show = show subcommand" "$("$bin" namespace show)" "$out"
check "pretty, one final line feed" "$(tail -c 2 <("$bin" namespace) | od -An -c | tr -d ' ')" '}\n'

# A marker that came with a clone: reported, not used.
printf 'namespace = "shop"\n' >"$proj/.nuvrel"
out=$(cd sub && "$bin" namespace)
check "untrusted marker ignored" "$(jq -r .source <<<"$out")" folder-name
check "ignored_marker carries path, name and the accept command" \
    "$(jq -c .ignored_marker <<<"$out")" \
    "$(jq -nc --arg p "$proj/.nuvrel" '{path:$p, namespace:"shop", accept_with:"nuvrel namespace trust"}')"

msg=$(cd sub && "$bin" namespace trust)
check "trust message" "$msg" "Accepted $proj/.nuvrel on this machine: sessions under it use namespace \"shop\"."
out=$(cd sub && "$bin" namespace)
check "after trust: marker" "$(jq -c '[.namespace,.source,.marker_path,has("ignored_marker")]' <<<"$out")" \
    "$(jq -nc --arg p "$proj/.nuvrel" '["shop","marker",$p,false]')"

# Edited after acceptance: ignored again until accepted anew.
printf 'namespace = other\n' >"$proj/.nuvrel"
check "edited marker ignored" "$("$bin" namespace | jq -r '.source + " " + .ignored_marker.namespace')" \
    "folder-name other"
rm "$proj/.nuvrel" "$trusted"

# init refuses, before writing anything, a name that the marker could not hold.
for name in $'shop\nnamespace = "evil' 'global' 'My Project' $'"x\n"'; do
    err=$("$bin" namespace init "$name" 2>&1 >/dev/null); rc=$?
    check "init refuses $(printf %q "$name")" "$rc" 1
    check "  with an error line" "${err:0:7}" "Error: "
    [[ ! -e "$proj/.nuvrel" && ! -e "$trusted" ]]
    check "  writing nothing" $? 0
done
check "line feed: namespace rule" "$("$bin" namespace init $'a\nb' 2>&1)" \
    "Error: invalid folder name: agent namespace must contain only alphanumeric, hyphens, and underscores"

msg=$("$bin" namespace init shop)
check "init message" "$msg" "Pinned namespace \"shop\" in $proj/.nuvrel. Commit this file; on other machines run \`nuvrel namespace trust\` after cloning."
printf '%s\n' '# Nuvrel project settings. Committed with the project so every clone' \
    '# resolves the same agent memory namespace (ai/memory/shop/).' 'namespace = "shop"' >"$work/want"
cmp -s "$work/want" "$proj/.nuvrel"
check "marker: three lines" $? 0
check "marker: one namespace line" "$(grep -c '^namespace =' "$proj/.nuvrel")" 1
check "trusted file: two-space JSON, no final line feed" "$(cat "$trusted"; echo .)" \
    "$(printf '{\n  "markers": [\n    {\n      "path": "%s",\n      "namespace": "shop"\n    }\n  ]\n}.' "$proj/.nuvrel")"
/usr/bin/python3 -c '
import json,sys; d=json.load(open(sys.argv[1])); assert d=={"markers":[{"path":sys.argv[2],"namespace":"shop"}]}' \
    "$trusted" "$proj/.nuvrel"
check "trusted file read by python" $? 0
check "after init: marker source" "$("$bin" namespace | jq -r .source)" marker
err=$("$bin" namespace init other 2>&1); rc=$?
check "init over an existing marker" "$rc:$err" "1:Error: $proj/.nuvrel already exists; edit it by hand to change the namespace"

# A link planted at the marker's name is never followed.
mkdir -p "$work/p2" && cd "$work/p2" && ln -s "$work/target" .nuvrel
err=$("$bin" namespace init shop 2>&1); rc=$?
[[ $rc == 1 && ! -e "$work/target" ]]
check "init over a dangling link refused" $? 0

# Quotes in NAME go into the file; the name read back is recorded and shown.
mkdir -p "$work/p3" && cd "$work/p3"
msg=$("$bin" namespace init "'shop'")
check "quoted NAME" "$(tail -n1 .nuvrel)" "namespace = \"'shop'\""
check "quoted NAME message" "${msg:0:25}" 'Pinned namespace "shop" i'

# Environment wins; init without NAME takes the resolved name.
mkdir -p "$work/Shop API" && cd "$work/Shop API"
check "env wins" "$(NUVREL_AGENT_NS='  alpha  ' "$bin" namespace | jq -r '.namespace+" "+.source')" "alpha environment"
err=$(NUVREL_AGENT_NS='bad name' "$bin" namespace init 2>&1); rc=$?
check "init with an invalid env name" "$rc:$err" \
    "1:Error: invalid folder name: agent namespace must contain only alphanumeric, hyphens, and underscores"
"$bin" namespace init >/dev/null
check "init without NAME pins the folder name" "$(tail -n1 .nuvrel)" 'namespace = "shop-api"'

# trust with only an invalid marker, and in the home folder itself.
mkdir -p "$work/p4" && cd "$work/p4" && printf 'namespace = global\n' >.nuvrel
err=$("$bin" namespace trust 2>&1); rc=$?
check "trust: invalid marker" "$rc:$err" "1:[nuvrel] ignoring $work/p4/.nuvrel: \`global\` is reserved for the shared namespace
Error: no usable .nuvrel marker from $work/p4 upward"
cd "$HOME" && printf 'namespace = homens\n' >.nuvrel
err=$("$bin" namespace trust 2>&1); rc=$?
check "trust in home" "$rc:$err" "1:Error: no usable .nuvrel marker from $HOME upward"

finish
