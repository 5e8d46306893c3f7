#!/bin/bash
# Sourced by the scripts that kill an import through the dev host; they set $host, $vault, $pw,
# $py and $work (lib.sh's work_dir) first. The import's process id is in $importer.

# lastpass_rows FILE ROUND: 10,000 LastPass rows, titled by their round so that every round
# writes anew.
lastpass_rows() {
    "$py" - "$@" <<'PY'
import csv, sys
with open(sys.argv[1], "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["url", "username", "password", "totp", "extra", "name", "grouping", "fav"])
    for i in range(1, 10001):
        w.writerow([f"https://s{i}.example", f"user{i}", f"pw-{sys.argv[2]}-{i}", "", "", f"R{sys.argv[2]} Row {i}",
                    "Web", "0"])
PY
}

# killed_import NAME: an import of $work/rows.csv, killed with SIGKILL at a random one of its
# first 900 progress events (of 1,000); its reply, empty when the kill came first, is
# in $work/reply. The script ends with NAME-started when the import does not get that far.
killed_import() {
    local ev="$work/events"
    : >"$ev"
    "$host" call --vault "$vault" --password "$pw" --events "$ev" execute_import \
        '{"filePath":"'"$work/rows.csv"'","format":"LastPass","duplicateStrategy":"skip"}' \
        >"$work/reply" 2>>"$work/host.log" &
    importer=$!
    until_true '[[ -s $ev ]] || ! kill -0 "$importer" 2>/dev/null' 120 ||
        abort "$1-started" "$(tail -n 5 "$work/host.log")"
    [[ -s $ev ]] || abort "$1-started" "the import ended before its first event: $(cat "$work/reply")"
    # At a random progress event: a random time can outlast an import on a fast machine.
    local at=$((1 + RANDOM % 900))
    until_true '(($(wc -l <"$ev") >= at)) || ! kill -0 "$importer" 2>/dev/null' 120 0.002
    kill -9 "$importer" 2>/dev/null
    wait "$importer" 2>/dev/null
}
