#!/bin/bash
# Security alerts, the security scan, the password-health history and the rotation reminder after
# unlock, through the dev host; the sealed store files are opened with python-cryptography under
# the master key unwrapped by python-argon2, and judged with jq.
# Usage: security_alerts.sh PATH-TO-nuvrel-devhost PATH-TO-pages_secret_peer.py
set -u
host="$1"
peer="$2"
py=/usr/bin/python3
source "$(dirname "${BASH_SOURCE[0]}")/api_lib.sh"
call() { "$host" call --vault "$vault" --password "$pw" "$@" 2>>"$work/host.log"; }
internal() { echo "$vault/.securenotes/internal/$1"; }
# The JSON inside a sealed store file, opened by the outside peer.
opened() { "$py" "$peer" open "$key_hex" "$(internal "$1")" | xxd -r -p; }
page() { # page TITLE VALUE: creates it and prints its path
    call create_page "$(jq -cn --arg t "$1" --arg v "$2" '{title: $t, folder: "acc", content: (":::secret[" + $t + "]\npassword: " + $v + "\n:::\n")}')" |
        tail -n 1 | jq -r .path
}
strong='Xq7#mW9!vL2@pR4$zK'
solo='Tz8&kN3^bY6*hF1%qW'

# --- The scan: weak, reused, the snapshot, and a second run ------------------------------------
call touch_activity '{}' >/dev/null || abort create "$(cat "$work/host.log")"
key_hex=$(master_key_hex)
mail=$(page Mail 123456)
# Weak by its classes (seven letters, one doubled) and no common word: "high", not "critical".
chat=$(page Chat hxkqwwm)
bank=$(page Bank "$strong")
bank2=$(page Bank2 "$strong")
page Solo "$solo" >/dev/null
out=$(call run_security_scan '{}' get_security_alerts '{}' get_latest_health '{}')
check first-scan-raises-4 "$(sed -n 1p <<<"$out")" 4
open1=$(sed -n 2p <<<"$out")
want_desc='Password strength is Very Weak (score 0/4). Estimated crack time: instant. Consider replacing with a stronger password.'
jq_holds --arg d "$want_desc" --arg m "$mail" 'length == 4 and
    ([.[] | select(.alert_type == "weak_password" and .severity == "critical" and .title == "Weak password: Mail"
        and .description == $d and .page_path == $m and .label == "Mail")] | length == 1) and
    ([.[] | select(.alert_type == "weak_password" and .severity == "high" and .label == "Chat")] | length == 1) and
    ([.[] | select(.alert_type == "reused_password" and .severity == "high")] | map(.label) | sort == ["Bank", "Bank2"]) and
    all(.[]; (.id | test("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
        and (.timestamp | endswith("+00:00")) and .dismissed == false and .resolved == false)' <<<"$open1" >/dev/null &&
    ok open-alerts-of-the-scan || bad open-alerts-of-the-scan "$open1"
jq_holds --arg m "$mail" --arg c "$chat" --arg b "$bank" --arg b2 "$bank2" '.score == 20 and .total_credentials == 5
    and .weak_count == 2 and .reused_count == 2 and .old_count == 0 and .compromised_count == 0
    and (.weak_credentials | sort) == ([$m, $c] | sort) and (.reused_credentials | sort) == ([$b, $b2] | sort)
    and .compromised_credentials == [] and (.timestamp | endswith("+00:00"))' <<<"$(sed -n 3p <<<"$out")" >/dev/null &&
    ok latest-health-of-the-scan || bad latest-health-of-the-scan "$out"

dismissed=$(jq -r '.[] | select(.label == "Chat") | .id' <<<"$open1")
out=$(call dismiss_security_alert "{\"alertId\":\"$dismissed\"}" run_security_scan '{}' get_all_security_alerts '{}')
check second-scan-raises-4 "$(sed -n 2p <<<"$out")" 4
all=$(sed -n 3p <<<"$out")
jq_holds --arg d "$dismissed" 'length == 8 and (.[:4] | all(.[]; if .id == $d then .dismissed and (.resolved | not)
    else .resolved and (.dismissed | not) end)) and (.[4:] | all(.[]; (.resolved or .dismissed) | not))
    and ([.[4:][].title] | sort) == ([.[:4][].title] | sort)' <<<"$all" >/dev/null &&
    ok second-scan-resolves-all-but-the-dismissed || bad second-scan-resolves-all-but-the-dismissed "$all"
check open-after-second-scan "$(call get_security_alerts '{}' | tail -n 1 | jq length)" 4
id_one=$(jq -r '.[4].id' <<<"$all")
out=$(call resolve_security_alert "{\"alertId\":\"$id_one\"}" dismiss_security_alert "{\"alertId\":\"$id_one\"}" \
    get_all_security_alerts '{}' | tail -n 1)
jq_holds --arg i "$id_one" '[.[] | select(.id == $i)] | length == 1 and .[0].resolved and .[0].dismissed' <<<"$out" >/dev/null &&
    ok resolve-and-dismiss-set-both-flags || bad resolve-and-dismiss-set-both-flags "$out"

# --- Both stores sealed, compact, in record key order, with no credential value ----------------
alerts_json=$(opened security-alerts.json)
health_json=$(opened password-health.json)
[[ "$(head -c 7 "$(internal security-alerts.json)")" == enc:v1: && "$(head -c 7 "$(internal password-health.json)")" == enc:v1: ]] &&
    ok both-files-sealed || bad both-files-sealed
[[ -n "$alerts_json" && "$(jq -c . <<<"$alerts_json")" == "$alerts_json" && -n "$health_json" &&
    "$(jq -c . <<<"$health_json")" == "$health_json" ]] && ok both-files-compact || bad both-files-compact "$alerts_json" "$health_json"
check alert-key-order "$(jq -r '[.[] | keys_unsorted | join(",")] | unique | join(";")' <<<"$alerts_json")" \
    id,timestamp,alert_type,severity,title,description,page_path,label,dismissed,resolved
check snapshot-key-order "$(jq -r '(keys_unsorted | join(",")) + ";" + ([.snapshots[] | keys_unsorted | join(",")] | unique | join(";"))' <<<"$health_json")" \
    "snapshots;timestamp,score,total_credentials,weak_count,reused_count,old_count,compromised_count,weak_credentials,reused_credentials,compromised_credentials"
leaked=
for v in 123456 hxkqwwm "$strong" "$solo"; do
    grep -qF -- "$v" <<<"$alerts_json$health_json" && leaked+=" $v"
done
[[ -z "$leaked" ]] && ok no-credential-value-stored || bad no-credential-value-stored "$leaked"

# --- The rotation reminder beside a scan run at once after the unlock ---------------------------
old=$(date -u -d '200 days ago' +%Y-%m-%dT%H:%M:%SZ)
sed -i "s/^updated_at: .*/updated_at: $old/" "$vault/$bank"
mkfifo "$work/in"
"$host" call --vault "$vault" --password "$pw" --stdin <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"
send run_security_scan '{}' || bad scan-beside-reminder "$(cat "$work/err")"
check scan-beside-reminder-raises-4 "$reply" 4
reminded() {
    opened security-alerts.json | jq_holds --arg b "$bank" '
        ([.[] | select(.alert_type == "password_expiry" and .severity == "medium" and .page_path == $b
            and .label == "Bank" and .title == "Rotate '\''Bank'\'' on Bank" and (.resolved | not))] | length == 1)
        and ([.[] | select((.alert_type == "weak_password" or .alert_type == "reused_password")
            and (.resolved or .dismissed | not))] | length == 4)' >/dev/null 2>&1
}
until_true reminded 5 && ok reminder-and-scan-both-kept || bad reminder-and-scan-both-kept "$(opened security-alerts.json)" "$(cat "$work/err")"
desc=$(opened security-alerts.json | jq -r '.[] | select(.alert_type == "password_expiry") | .description')
[[ "$desc" =~ ^The\ password\ was\ last\ saved\ 20[01]\ days\ ago\ \([0-9]{4}-[0-9]{2}-[0-9]{2}\)\;\ your\ limit\ is\ [0-9]+\ days\.$ ]] &&
    ok reminder-description || bad reminder-description "$desc"
until_true 'grep -qF "Rotation reminders: 1 raised, 0 resolved" "$work/err"' 5 && ok reminder-logged || bad reminder-logged "$(cat "$work/err")"
exec 3>&-
wait "$pid"
pid=

# --- A full store: an open alert the interface added first, 499 resolved ---------------------
vault="$work/full"
call touch_activity '{}' >/dev/null
key_hex=$(master_key_hex)
page Mail 123456 >/dev/null
page Chat hxkqwwm >/dev/null
page Bank "$strong" >/dev/null
page Bank2 "$strong" >/dev/null
mine='{"id":"mine","timestamp":"2020-01-01T00:00:00Z","alert_type":"custom","severity":"low","title":"Mine","description":"By hand","page_path":null,"label":null,"dismissed":false,"resolved":false}'
call add_security_alert "{\"alert\":$mine}" >/dev/null
jq -cn --argjson m "$mine" '[$m] + [range(499) | $m + {id: "r\(.)", resolved: true}]' >"$(internal security-alerts.json)"
call run_security_scan '{}' >/dev/null
stored=$(opened security-alerts.json)
jq_holds 'length == 500 and .[0].id == "mine" and (.[0].resolved | not)
    and ([.[] | select(.alert_type == "weak_password" or .alert_type == "reused_password")] | length == 4)
    and ([.[] | select(.resolved)] | length == 495) and .[1].id == "r4"' <<<"$stored" >/dev/null &&
    ok full-store-keeps-open-alerts || bad full-store-keeps-open-alerts "$(jq -c '[length, .[0].id, .[1].id]' <<<"$stored")"

# --- The health history: 100 kept, strict snapshots, an unreadable file kept aside ------------
vault="$work/history"
call touch_activity '{}' >/dev/null
key_hex=$(master_key_hex)
snap() { echo "{\"timestamp\":\"t$1\",\"score\":$1,\"total_credentials\":0,\"weak_count\":3,\"reused_count\":0,\"old_count\":0,\"compromised_count\":0,\"weak_credentials\":[],\"reused_credentials\":[],\"compromised_credentials\":[]}"; }
args=()
for i in $(seq 1 101); do args+=(save_health_snapshot "{\"snapshot\":$(snap "$i")}"); done
call "${args[@]}" >/dev/null || bad saves-answered
out=$(call get_health_history '{}' get_latest_health '{}')
jq_holds 'length == 100 and .[0].score == 2 and .[99].score == 101 and .[0].weak_count == 3' <<<"$(sed -n 1p <<<"$out")" >/dev/null &&
    ok hundred-kept-first-gone || bad hundred-kept-first-gone "$(sed -n 1p <<<"$out" | jq -c 'map(.score)')"
check latest-is-last-saved "$(sed -n 2p <<<"$out" | jq -c .)" "$(snap 101)"
cp "$(internal password-health.json)" "$work/h.orig"
for what in score-2.5 no-old_count; do
    case $what in
    score-2.5) bad_snap=$(snap 5 | sed 's/"score":5/"score":2.5/') ;;
    no-old_count) bad_snap=$(snap 5 | sed 's/"old_count":0,//') ;;
    esac
    out=$("$host" call --vault "$vault" --password "$pw" save_health_snapshot "{\"snapshot\":$bad_snap}" 2>/dev/null)
    [[ "$out" == '"invalid args `snapshot` for command `save_health_snapshot`: '* ]] && cmp -s "$work/h.orig" "$(internal password-health.json)" &&
        ok "$what-refused-file-unchanged" || bad "$what-refused-file-unchanged" "$out"
done
printf '{"snapshots":[%s,%s]}' "$(snap 1)" "$(snap 2 | sed 's/"old_count":0,//')" >"$work/h.bad"
cp "$work/h.bad" "$(internal password-health.json)"
out=$(call get_health_history '{}' get_latest_health '{}')
check one-bad-snapshot-reads-empty "$(tr '\n' ' ' <<<"$out")" "[] null "
call save_health_snapshot "{\"snapshot\":$(snap 9)}" >/dev/null
kept=$(ls "$(internal '')" | grep -E '^password-health\.json\.unreadable-[0-9]+$')
[[ -n "$kept" ]] && cmp -s "$work/h.bad" "$(internal "$kept")" && ok bad-history-kept-aside || bad bad-history-kept-aside "$(ls "$(internal '')")"
check new-history-after-set-aside "$(opened password-health.json | jq -c '[.snapshots[].score]')" "[9]"
big=$(jq -cn --arg d "$(head -c 70000 /dev/zero | tr '\0' x)" --argjson m "$mine" '$m + {description: $d}')
out=$("$host" call --vault "$vault" --password "$pw" add_security_alert "{\"alert\":$big}" 2>/dev/null)
[[ "$out" == '"invalid args `alert` for command `add_security_alert`: '* && ! -e "$(internal security-alerts.json)" ]] &&
    ok oversized-alert-refused || bad oversized-alert-refused "$out"
no_resolved=$(jq -c 'del(.resolved)' <<<"$mine")
out=$("$host" call --vault "$vault" --password "$pw" add_security_alert "{\"alert\":$no_resolved}" 2>/dev/null)
[[ "$out" == '"invalid args `alert` for command `add_security_alert`: missing field `resolved`"' && ! -e "$(internal security-alerts.json)" ]] &&
    ok alert-without-resolved-refused || bad alert-without-resolved-refused "$out"
out=$(call add_security_alert '{"alert":["i","t","custom","low","T","D","p.md",null,true,false]}' get_all_security_alerts '{}' | tail -n 1)
check alert-as-array-of-values "$out" \
    '[{"id":"i","timestamp":"t","alert_type":"custom","severity":"low","title":"T","description":"D","page_path":"p.md","label":null,"dismissed":true,"resolved":false}]'

# --- Key lock and no vault ---------------------------------------------------------------------
alert_arg="{\"alert\":$mine}"
snap_arg="{\"snapshot\":$(snap 1)}"
cmds=(get_security_alerts '{}' get_all_security_alerts '{}' add_security_alert "$alert_arg"
    dismiss_security_alert '{"alertId":"x"}' resolve_security_alert '{"alertId":"x"}' run_security_scan '{}'
    save_health_snapshot "$snap_arg" get_health_history '{}' get_latest_health '{}')
out=$(call --keep-going key_lock_vault '{}' "${cmds[@]}")
check all-nine-locked "$(sed -n '2,$p' <<<"$out" | sort | uniq -c | sed 's/^ *//')" '9 "Vault locked"'
out=$("$host" call --keep-going "${cmds[@]}" 2>/dev/null)
check all-nine-without-vault "$(sort <<<"$out" | uniq -c | sed 's/^ *//')" '9 "Vault not open"'
out=$("$host" call add_security_alert '{}' 2>/dev/null)
[[ "$out" == '"invalid args `alert` for command `add_security_alert`: '* ]] && ok argument-error-before-vault || bad argument-error-before-vault "$out"
finish
