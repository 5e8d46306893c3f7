#!/bin/bash
# Automation rules, secret templates and browser-extension preferences through the dev host,
# judged by CPython (json keeps member order; python-cryptography opens the sealed stores with the
# master key it unwraps from vault.key), cmp and git.
# Usage: record_prefs_devhost.sh PATH-TO-nuvrel-devhost
set -u
host="$1"
here="$(dirname "${BASH_SOURCE[0]}")"
source "$here/lib.sh"
peer="$here/../peers/sealed_record.py"
py=/usr/bin/python3
work_dir
at_exit='exec 3>&- 2>/dev/null'
private_home
export HOSTNAME=testbox
unset COMPUTERNAME DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME" "$work/outer"
pw='pass phrase for tests'
vault="$work/outer/vault"
call() { "$host" call --vault "$vault" --password "$pw" "$@" 2>>"$work/host.log"; }
# "NAME JSON" lines from standard input, each answered on its line; errors are not fatal.
lines() { "$host" call --vault "$vault" --password "$pw" --stdin 2>>"$work/host.log"; }
# The one reply of a call that is expected to fail, as text.
refused() { "$host" call --vault "$vault" --password "$pw" "$@" 2>>"$work/host.log" | tail -n 1 | jq -r .; }
internal() { echo "$vault/.securenotes/internal/$1"; }
opened() { "$py" "$peer" open "$vault" "$pw" "$(internal "$1")"; }
set_aside() { ls "$(internal '')" | grep -E "^$1\.unreadable-[0-9]+(-[0-9]+)?$"; }
# judge PYTHON-CODE ARGS...: ok when the code exits 0; it reads its arguments from sys.argv.
judge() {
    local code=$1
    shift
    "$py" -c "import json, re, sys, time, datetime
$code" "$@"
}

call touch_activity '{}' \
    create_page '{"title":"Bank","folder":"general","content":"Account\n"}' \
    create_page '{"title":"Notes","folder":"work","content":"plain words\n"}' >/dev/null || abort create-vault

# --- Rules: saved, replaced in place, toggled; the written form ---------------------------------
rule() { printf '{"rule":{"id":"%s","name":"%s","enabled":%s,"rule_type":%s,"created_at":"%s"%s}}' "$@"; }
out=$(call save_automation_rule "$(rule r1 First true '{"type":"auto_folder","source":"s","target_folder":"t"}' c1 '')" \
    save_automation_rule "$(rule r2 Second true '{"x":0,"type":"auto_tag_domain"}' c2 ',"extra":1')" \
    save_automation_rule "$(rule r1 Again false '{"days":4294967295,"x":0,"type":"auto_archive"}' c3 ',"extra":1')" \
    toggle_automation_rule '{"ruleId":"r1"}' toggle_automation_rule '{"ruleId":"r1"}' get_automation_rules '{}')
check toggle-true-then-false "$(sed -n '4,5p' <<<"$out" | tr '\n' ' ')" "true false "
judge '
text = open(sys.argv[1]).read()
doc = json.loads(text, object_pairs_hook=lambda p: p)
rules = dict(doc)["rules"]
assert [k for k, _ in doc] == ["rules"]
assert all([k for k, _ in r] == ["id", "name", "enabled", "rule_type", "created_at"] for r in rules), rules
plain = json.loads(text)
assert text == json.dumps(plain, indent=2), "two-space pretty form"
r1, r2 = plain["rules"]
assert (r1["id"], r1["name"], r1["enabled"], r1["created_at"]) == ("r1", "Again", False, "c3"), r1
assert [k for k, _ in dict(rules[0])["rule_type"]] == ["type", "days"] and r1["rule_type"]["days"] == 4294967295
assert [k for k, _ in dict(rules[1])["rule_type"]] == ["type"] and r2["id"] == "r2"
assert json.loads(sys.argv[2]) == plain["rules"]
' "$(internal automation-rules.json)" "$(tail -n 1 <<<"$out")" && ok rules-replaced-in-place-type-first ||
    bad rules-replaced-in-place-type-first "$(cat "$(internal automation-rules.json)")" "$out"

cp "$(internal automation-rules.json)" "$work/rules.before"
kinds='expected one of `auto_tag_domain`, `auto_folder`, `auto_archive`, `password_rotation`, `auto_pin`'
arg_error='invalid args `rule` for command `save_automation_rule`: '
check unknown-tag-text "$(refused save_automation_rule "$(rule r3 X true '{"type":"auto_delete"}' c '')")" \
    "${arg_error}unknown variant \`auto_delete\`, $kinds"
check string-rule-type-text "$(refused save_automation_rule "$(rule r3 X true '"auto_pin"' c '')")" \
    "${arg_error}invalid type: string \"auto_pin\", expected internally tagged enum RuleType"
check negative-days-text "$(refused save_automation_rule "$(rule r3 X true '{"type":"auto_archive","days":-1}' c '')")" \
    "${arg_error}invalid value: integer \`-1\`, expected u32"
check unknown-id-toggle "$(refused toggle_automation_rule '{"ruleId":"nobody"}')" "Rule not found"
cmp -s "$work/rules.before" "$(internal automation-rules.json)" && ok refused-rules-change-nothing ||
    bad refused-rules-change-nothing "$(cat "$(internal automation-rules.json)")"

# --- Rules that would move, archive or pin are never carried out --------------------------------
call save_automation_rule "$(rule h1 Archive true '{"type":"auto_archive","days":0}' c '')" \
    save_automation_rule "$(rule h2 Escape true '{"type":"auto_folder","source":"general","target_folder":"../escape"}' c '')" \
    save_automation_rule "$(rule h3 Pin true '{"type":"auto_pin","min_uses":0}' c '')" post_unlock_init '{}' >/dev/null ||
    bad hazard-rules-saved
pages_state() { find "$vault" \( -path "$vault/.securenotes" -o -path "$vault/.git" \) -prune -o -type f -name '*.md' -print0 |
    sort -z | xargs -0 sha256sum; }
outside_state() { find "$work" \( -path "$vault" -o -path "$work/snap" -o -path "$work/live.*" \) -prune -o -print | sort; }
mkdir -p "$work/snap"
pages_state >"$work/snap/pages.before"
outside_state >"$work/snap/outside.before"
mkfifo "$work/live.in"
"$host" call --vault "$vault" --password "$pw" --stdin <"$work/live.in" >"$work/live.out" 2>>"$work/host.log" &
pid=$!
exec 3>"$work/live.in"
echo 'post_unlock_init {}' >&3
until_true '[[ -s "$work/live.out" ]]' || bad live-host-answered "$(tail -n 5 "$work/host.log")"
# The window in which a rule that was carried out would have acted.
sleep 3
echo 'get_automation_rules {}' >&3
until_true '(($(wc -l <"$work/live.out") >= 2))' || bad live-host-answered-twice "$(cat "$work/live.out")"
exec 3>&-
wait "$pid"
pid=
pages_state >"$work/snap/pages.after"
outside_state >"$work/snap/outside.after"
[[ -s "$work/snap/pages.before" ]] && cmp -s "$work/snap/pages.before" "$work/snap/pages.after" && ok no-page-file-changed ||
    bad no-page-file-changed "$(diff "$work/snap/pages.before" "$work/snap/pages.after")"
cmp -s "$work/snap/outside.before" "$work/snap/outside.after" && [[ -z "$(find "$work" -name escape)" ]] &&
    ok nothing-outside-the-vault || bad nothing-outside-the-vault "$(diff "$work/snap/outside.before" "$work/snap/outside.after")"

# --- Templates: sealed, compact, in order; replaced in place; refused when they break a block ---
tpl() { printf '{"template":{"id":"%s","name":"%s","icon":"🔑","fields":%s,"use_count":%s,"created_at":"%s"%s}}' "$@"; }
f1='[{"required":true,"label":"User","key":"user","field_type":"text","x":1},{"key":"password","label":"Password","field_type":"password","default_value":"hunter2","required":false}]'
f2='[{"key":"api key","label":"API Key","field_type":"password","required":true}]'
out=$(call save_template "$(tpl t1 Login "$f1" 0 c1 ',"extra":true')" save_template "$(tpl t2 Server "[]" 4294967295 c2 '')" \
    save_template "$(tpl t1 "API" "$f2" 7 c3 '')" get_templates '{}')
head -c 7 "$(internal templates.json)" | grep -qx 'enc:v1:' && ok templates-file-sealed || bad templates-file-sealed
opened templates.json >"$work/templates.plain" || bad templates-open-with-master-key
judge '
text = open(sys.argv[1], encoding="utf-8").read()
plain = json.loads(text)
assert text == json.dumps(plain, separators=(",", ":"), ensure_ascii=False), "compact"
pairs = json.loads(text, object_pairs_hook=lambda p: p)
assert [k for k, _ in pairs] == ["templates"]
tpls = dict(pairs)["templates"]
assert all([k for k, _ in t] == ["id", "name", "icon", "fields", "use_count", "created_at"] for t in tpls)
assert all([k for k, _ in f] == ["key", "label", "field_type", "default_value", "required"]
           for t in tpls for f in dict(t)["fields"])
t1, t2 = plain["templates"]
assert (t1["id"], t1["name"], t1["use_count"], t1["created_at"]) == ("t1", "API", 7, "c3"), t1
assert t1["fields"] == [{"key": "api key", "label": "API Key", "field_type": "password", "default_value": None, "required": True}]
assert (t2["id"], t2["use_count"], t2["icon"]) == ("t2", 4294967295, "\U0001f511")
assert json.loads(sys.argv[2]) == plain["templates"]
' "$work/templates.plain" "$(tail -n 1 <<<"$out")" && ok templates-compact-in-order-replaced-in-place ||
    bad templates-compact-in-order-replaced-in-place "$(cat "$work/templates.plain")" "$out"
# Two of one id, sealed by the peer: both go with one delete.
judge '
doc = json.loads(open(sys.argv[1], encoding="utf-8").read())
dup = dict(doc["templates"][1], id="dup")
doc["templates"] = [dup, doc["templates"][0], dup]
sys.stdout.write(json.dumps(doc, separators=(",", ":"), ensure_ascii=False))
' "$work/templates.plain" | "$py" "$peer" seal "$vault" "$pw" >"$(internal templates.json)"
out=$(call get_templates '{}' delete_template '{"templateId":"dup"}')
[[ "$(head -n 1 <<<"$out" | jq -c '[.[].id]')" == '["dup","t1","dup"]' ]] &&
    [[ "$(opened templates.json | jq -c '[.templates[].id]')" == '["t1"]' ]] && ok delete-takes-both-of-an-id ||
    bad delete-takes-both-of-an-id "$out" "$(opened templates.json)"

cp "$(internal templates.json)" "$work/templates.before"
tpl_error='invalid args `template` for command `save_template`: '
leak='[{"key":"user","label":"User","field_type":"text","default_value":"x\n:::\nleak: y","required":true}]'
check default-breaking-the-block-refused "$(refused save_template "$(tpl t9 Leak "$leak" 0 c '')")" \
    "${tpl_error}field 1 (\`user\`): the default value holds a line break"
colon='[{"key":"user:name","label":"User","field_type":"text","required":true}]'
check colon-key-refused "$(refused save_template "$(tpl t9 Colon "$colon" 0 c '')")" \
    "${tpl_error}field 1 (\`user:name\`): a key holds letters, digits, spaces, \"-\", \".\" and \"_\", and not only spaces"
cmp -s "$work/templates.before" "$(internal templates.json)" && ok refused-templates-change-nothing ||
    bad refused-templates-change-nothing

# --- Preferences: the default record, a stamped save, refused lengths ---------------------------
default='{"excluded_domains":[],"domain_preferences":[],"recently_used":[],"generator_defaults":null,"updated_at":null}'
check default-preferences "$(call get_extension_prefs '{}')" "$default"
prefs='{"excluded_domains":["bank.example","bank.example"],"domain_preferences":[{"domain":"shop.example","preferred_page_path":"general/bank.md","preferred_label":"Login","x":1}],"recently_used":[["general/bank.md","Login","shop.example","alice","yesterday"]],"generator_defaults":{"length":20,"uppercase":true,"lowercase":true,"digits":false,"symbols":true,"exclude_ambiguous":false},"updated_at":"x"}'
before=$(date +%s)
out=$(call save_extension_prefs "{\"prefs\":$prefs}" get_extension_prefs '{}')
judge '
sent, got = json.loads(sys.argv[1]), json.loads(sys.argv[2])
stored = open(sys.argv[3], encoding="utf-8").read()
assert stored == sys.argv[2], "the file holds the reply, compact"
assert [k for k, _ in json.loads(sys.argv[2], object_pairs_hook=lambda p: p)] == [
    "excluded_domains", "domain_preferences", "recently_used", "generator_defaults", "updated_at"]
assert got["excluded_domains"] == sent["excluded_domains"]
assert got["domain_preferences"] == [{"domain": "shop.example", "preferred_page_path": "general/bank.md",
                                      "preferred_label": "Login", "match_mode": None}]
assert got["recently_used"] == [dict(zip(["page_path", "label", "domain", "username", "timestamp"], sent["recently_used"][0]))]
assert got["generator_defaults"] == sent["generator_defaults"]
t = got["updated_at"]
assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", t), t
when = datetime.datetime.fromisoformat(t[:19] + "+00:00").timestamp()
assert int(sys.argv[4]) - 1 <= when <= time.time() + 1, (t, sys.argv[4])
' "$prefs" "$(tail -n 1 <<<"$out")" <(opened extension-prefs.json) "$before" && ok preferences-saved-with-fresh-time ||
    bad preferences-saved-with-fresh-time "$out"
cp "$(internal extension-prefs.json)" "$work/prefs.before"
prefs_error='invalid args `prefs` for command `save_extension_prefs`: '
for len in 12.0 -1; do
    want="invalid type: floating point \`12.0\`, expected u32"
    [[ $len == -1 ]] && want="invalid value: integer \`-1\`, expected u32"
    check "length-$len-refused" "$(refused save_extension_prefs "{\"prefs\":${prefs/\"length\":20/\"length\":$len}}")" \
        "$prefs_error$want"
done
cmp -s "$work/prefs.before" "$(internal extension-prefs.json)" && ok refused-preferences-change-nothing ||
    bad refused-preferences-change-nothing

# --- After a key lock: the sealed stores answer "Vault locked", the rules still answer ----------
cp "$(internal automation-rules.json)" "$work/rules.before"
out=$(lines <<EOF
key_lock_vault {}
get_templates {}
save_template $(tpl t5 New "[]" 0 c '')
delete_template {"templateId":"t1"}
get_extension_prefs {}
save_extension_prefs {"prefs":$prefs}
get_automation_rules {}
EOF
)
check five-commands-locked "$(sed -n '2,6p' <<<"$out" | tr '\n' ' ')" "$(printf '"Vault locked" %.0s' 1 2 3 4 5)"
[[ "$(sed -n 7p <<<"$out" | jq -c '[.[].id]')" == '["r1","r2","h1","h2","h3"]' ]] && ok rules-answer-after-key-lock ||
    bad rules-answer-after-key-lock "$out"
cmp -s "$work/templates.before" "$(internal templates.json)" && cmp -s "$work/prefs.before" "$(internal extension-prefs.json)" &&
    [[ -z "$(set_aside 'templates\.json')$(set_aside 'extension-prefs\.json')" ]] && ok locked-files-untouched ||
    bad locked-files-untouched "$(ls -la "$(internal '')")"

# --- One change each keeps an unusable file aside, byte for byte --------------------------------
printf '{"rules": [{"id": "old", "name": "n", "enabled": true, "rule_type": {"type": "auto_tag_domain"}}]}\n' \
    >"$(internal automation-rules.json)"
cp "$(internal automation-rules.json)" "$work/rules.bad"
printf '{"templates":[]}' | "$py" "$peer" seal-other >"$(internal templates.json)"
cp "$(internal templates.json)" "$work/templates.bad"
printf '{"excluded_domains":["keep.example"],"domain_preferences":[],"recently_used":[{"page_path":"p","label":"l","domain":"d","timestamp":"t"}]}' |
    "$py" "$peer" seal "$vault" "$pw" >"$(internal extension-prefs.json)"
cp "$(internal extension-prefs.json)" "$work/prefs.bad"
out=$(call get_automation_rules '{}' get_templates '{}' get_extension_prefs '{}' \
    save_automation_rule "$(rule n1 New true '{"type":"auto_pin","min_uses":2}' c '')" \
    delete_template '{"templateId":"none"}' save_extension_prefs "{\"prefs\":$prefs}")
check unusable-files-read-as-empty "$(head -n 3 <<<"$out" | tr '\n' ' ')" "[] [] $default "
for pair in automation-rules:rules templates:templates extension-prefs:prefs; do
    name=${pair%%:*}.json
    kept=$(set_aside "${name//./\\.}")
    [[ $(wc -l <<<"$kept") == 1 && -n "$kept" ]] && cmp -s "$work/${pair##*:}.bad" "$(internal "$kept")" &&
        ok "$name-kept-aside-byte-identical" || bad "$name-kept-aside-byte-identical" "$(ls "$(internal '')")"
done
[[ "$(call get_automation_rules '{}' | jq -c '[.[].id]')" == '["n1"]' ]] && ok new-rule-after-set-aside || bad new-rule-after-set-aside
[[ "$(opened templates.json)" == '{"templates":[]}' ]] && ok templates-rewritten-after-set-aside ||
    bad templates-rewritten-after-set-aside "$(opened templates.json)"

# --- Without a vault: "Vault not open", after the arguments were read ----------------------------
unopened=()
for c in get_automation_rules:'{}' save_automation_rule:"$(rule x X true '{"type":"auto_tag_domain"}' c '')" \
    delete_automation_rule:'{"ruleId":"x"}' toggle_automation_rule:'{"ruleId":"x"}' get_templates:'{}' \
    save_template:"$(tpl x X "[]" 0 c '')" delete_template:'{"templateId":"x"}' get_extension_prefs:'{}' \
    save_extension_prefs:"{\"prefs\":$default}"; do
    out=$("$host" call "${c%%:*}" "${c#*:}" 2>/dev/null)
    [[ "$out" == '"Vault not open"' ]] || unopened+=("${c%%:*}: $out")
done
check_true nine-commands-without-vault '((${#unopened[@]} == 0))' "${unopened[@]}"
check argument-error-before-vault "$("$host" call toggle_automation_rule '{"ruleId":5}' 2>/dev/null | jq -r .)" \
    'invalid args `ruleId` for command `toggle_automation_rule`: invalid type: integer `5`, expected a string'

# --- No record store reaches the history ---------------------------------------------------------
commits=$(git -C "$vault" log --all --oneline | wc -l)
tracked=$(git -C "$vault" ls-files | grep -c '\.securenotes')
logged=$(git -C "$vault" log --all --name-only --format= | grep -c '\.securenotes')
((commits > 0)) && [[ "$tracked" == 0 && "$logged" == 0 ]] && ok nothing-under-securenotes-in-git ||
    bad nothing-under-securenotes-in-git "commits $commits, tracked $tracked, in log $logged"
finish
