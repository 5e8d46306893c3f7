#!/bin/bash
# The import preview commands through the dev host with no vault open: KeePass XML made by
# keepassxc-cli, CSV exports judged by python's csv module, the size limits and hostile XML.
# Usage: import_preview.sh PATH-TO-nuvrel-devhost PEERS-DIR
set -u
host="$1"
peers="$2"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work_dir

# call COMMAND ARGS-JSON: the one answer line.
call() { "$host" call "$1" "$2" 2>/dev/null; }
preview() {  # preview FILE FORMAT [MAPPINGS-JSON]
    call preview_import "$(jq -cn --arg p "$1" --arg f "$2" --argjson m "${3:-null}" \
        '{filePath:$p, format:$f, columnMappings:$m}')"
}

# --- KeePass XML exported by keepassxc-cli ------------------------------------------------
kp() { keepassxc-cli "$@"; }
db="$work/db.kdbx"
pw=master-pw
{
    printf '%s\n%s\n' "$pw" "$pw" | kp db-create -q -p -t 100 "$db" &&
        printf '%s\n' "$pw" | kp mkdir -q "$db" Internet &&
        printf '%s\n' "$pw" | kp mkdir -q "$db" Internet/Mail &&
        printf '%s\n%s\n' "$pw" 'zq:::pw<&>"' |
        kp add -q -u me@example.org --url https://mail.example.org -p "$db" Internet/Mail/Webmail &&
        printf '%s\n%s\n' "$pw" old-pw | kp add -q -u bob -p "$db" Internet/Forum &&
        printf '%s\n%s\n' "$pw" new-pw | kp edit -q -p "$db" Internet/Forum &&
        printf '%s\n%s\n' "$pw" gone-pw | kp add -q -u del -p "$db" Internet/Old &&
        printf '%s\n' "$pw" | kp rm -q "$db" Internet/Old &&
        printf '%s\n' "$pw" | kp add -q --notes 'just a note' "$db" Memo &&
        printf '%s\n' "$pw" | kp export -q -f xml "$db" >"$work/db.xml"
} 2>"$work/kp.err" || bad keepassxc-fixture "$(cat "$work/kp.err")"
check_true keepass-export-has-history-and-bin "grep -q '<History>' '$work/db.xml' && grep -q 'Recycle Bin' '$work/db.xml'"
got=$(preview "$work/db.xml" KeePass)
root=$(python3 -c 'import sys,re; print(re.search(r"<Root>\s*<Group>.*?<Name>(.*?)</Name>", open(sys.argv[1]).read(), re.S).group(1).lower())' "$work/db.xml")
want=$(jq -cn --arg root "$root" '[
  {title:"Memo", folder:$root, fields:[], notes:"just a note"},
  {title:"Forum", folder:"internet", fields:[{key:"Password",value:"new-pw"},{key:"Username",value:"bob"}], notes:""},
  {title:"Webmail", folder:"mail", fields:[{key:"Password",value:"zq:::pw<&>\""},
     {key:"URL",value:"https://mail.example.org"},{key:"Username",value:"me@example.org"}], notes:""}]')
check keepass-items "$got" "$want"

# --- One table of small CSV and JSON fixtures ----------------------------------------------
# name|format|file|content (printf %b escapes)|exact items (jq) or "python" for the csv module's
fixtures=(
    'lastpass|LastPass|lp.csv|url,username,password,totp,extra,name,grouping,fav\nu1,me,"p,w""1",,,Bank,Finance\\Cards,0\nhttp://sn,,,,"line one\nline ""two""",Note,,0\nhttp://sn,,,,,Empty,,0\n|[{"title":"Bank","folder":"finance-cards","fields":[{"key":"URL","value":"u1"},{"key":"Username","value":"me"},{"key":"Password","value":"p,w\"1"}],"notes":""},{"title":"Note","folder":"imported","fields":[],"notes":"line one\nline \"two\""}]'
    'lastpass-name-header|LastPass|lpn.csv|Name,password\r\nBank,pw\r\n|[{"title":"Untitled","folder":"imported","fields":[{"key":"Password","value":"pw"}],"notes":""}]'
    'lastpass-python|LastPass|lpp.csv|url,username,password,extra,name,grouping\n"a\r\nb",x,,"q""q",T1,Home/Mail\n,,,,T2,\n"u",,y\n|python'
    'onepassword|OnePassword|op.csv|Title,Website,URL,Username,Password,Notes\n,x,u1,me,pw,\nMail,,,,,"multi\nline"\n|python'
    'roboform|RoboForm|rf.csv|Name,Url,MatchUrl,Login,Pwd,Note,Folder\nA,u1,,me,pw,,\nB,,,you,,,Personal/Email\n|[{"title":"A","folder":"imported","fields":[{"key":"URL","value":"u1"},{"key":"Login","value":"me"},{"key":"Password","value":"pw"}],"notes":""},{"title":"B","folder":"personal-email","fields":[{"key":"Login","value":"you"}],"notes":""}]'
    'generic|GenericCsv|gen.csv|Site,User,Pass,Extra,Category,PIN\nu1,me,"p""w",hi,Work/Mail,12\n,,,"only\nnotes",,\nT,,,,,\n|python'
    'own-json|NuvrelJson|own.json|[{"page":"Mail","folder":"Work","label":"a","fields":{"user":"me"}},{"page":"Mail","folder":"work","fields":{"pass":"pw"}},{"page":"Bank","value":"site: u1\\nnote"}]|[{"title":"Bank","folder":"imported","fields":[{"key":"site","value":"u1"},{"key":"Value","value":"note"}],"notes":""},{"title":"Mail","folder":"work","fields":[{"key":"user","value":"me"},{"key":"pass","value":"pw"}],"notes":""}]'
)
for row in "${fixtures[@]}"; do
    IFS='|' read -r name format file content want <<<"$row"
    printf '%b' "$content" >"$work/$file"
    got=$(preview "$work/$file" "$format")
    [[ "$want" == python ]] && want=$(python3 "$peers/import_items.py" "$format" "$work/$file")
    check "fixture-$name" "$(jq -c . <<<"$got")" "$(jq -c . <<<"$want")"
done

# Mappings: by position, a role outside the names makes a custom field named by its header.
printf 'a,b,c,url\nT,x,y,u1\n' >"$work/map.csv"
check generic-mappings "$(preview "$work/map.csv" GenericCsv '[{"header":"A","role":"title"},{"header":"Code","role":"Title"},{"header":"c","role":"skip"}]')" \
    '[{"title":"T","folder":"imported","fields":[{"key":"Code","value":"x"},{"key":"URL","value":"u1"}],"notes":""}]'

# --- Column detection and refusals ---------------------------------------------------------
printf ' E-Mail ,E-mail address,Password,Site\n1,2,3,4\n' >"$work/cols.csv"
check detect-columns "$(call detect_csv_columns "$(jq -cn --arg p "$work/cols.csv" '{filePath:$p}')")" \
    '[{"header":"E-Mail","role":"email"},{"header":"E-mail address","role":"field"},{"header":"Password","role":"password"},{"header":"Site","role":"url"}]'
printf 'x\n' >"$work/x.txt"
check wrong-extension "$(preview "$work/x.txt" LastPass)" \
    '{"Import":"unexpected file extension '"'"'.txt'"'"' for LastPass import"}'
check missing-file "$(preview "$work/none.csv" LastPass)" '{"Import":"file not found"}'
check unknown-format "$(preview "$work/lp.csv" lastpass | jq -r 'type')" string

# --- Size limits ------------------------------------------------------------------------
python3 - "$work" <<'PY'
import sys
w = sys.argv[1]
head = b"name,password\n"
open(f"{w}/limit.csv", "wb").write(head + b"a" * (52428800 - len(head)))
open(f"{w}/over.csv", "wb").write(head + b"a" * (52428801 - len(head)))
open(f"{w}/big.json", "wb").write(b"[" + b" " * (62914560 - 2) + b"]")
PY
check csv-at-limit "$(call detect_csv_columns "$(jq -cn --arg p "$work/limit.csv" '{filePath:$p}')")" \
    '[{"header":"name","role":"title"},{"header":"password","role":"password"}]'
check csv-over-limit "$(call detect_csv_columns "$(jq -cn --arg p "$work/over.csv" '{filePath:$p}')")" \
    '{"Import":"Parse error: CSV file too large (50.0 MB). Maximum is 50 MB."}'
check json-over-limit "$(preview "$work/big.json" NuvrelJson)" \
    '{"Import":"Parse error: JSON file too large (60.0 MB). Maximum is 50 MB."}'

# --- Hostile XML ------------------------------------------------------------------------
echo "secret-file-content-7351" >"$work/outside.txt"
{
    echo '<?xml version="1.0"?>'
    echo '<!DOCTYPE KeePassFile ['
    echo '<!ENTITY lol "lol">'
    prev=lol
    for i in 1 2 3 4 5 6 7 8 9; do
        echo "<!ENTITY lol$i \"&$prev;&$prev;&$prev;&$prev;&$prev;&$prev;&$prev;&$prev;&$prev;&$prev;\">"
        prev=lol$i
    done
    echo "<!ENTITY ext SYSTEM \"file://$work/outside.txt\">"
    echo ']>'
    echo '<KeePassFile><Root><Group><Name>G</Name><Entry>'
    echo '<String><Key>Password</Key><Value>&lol9;&ext;</Value></String></Entry></Group></Root></KeePassFile>'
} >"$work/laughs.xml"
start=${EPOCHREALTIME/[.,]/}
got=$(preview "$work/laughs.xml" KeePass)
took=$(((${EPOCHREALTIME/[.,]/} - start) / 1000))
check laughs-kept-as-written "$got" '[{"title":"Untitled","folder":"g","fields":[{"key":"Password","value":"&lol9;&ext;"}],"notes":""}]'
check_true laughs-at-once "((took < 30000))" "took ${took} ms"
check_true outside-file-unread "! grep -q secret-file-content <<<'$got'"

python3 - "$work" <<'PY'
import sys
w = sys.argv[1]
open(f"{w}/deep.xml", "w").write("<a>" * 1000000 + "</a>" * 1000000)
open(f"{w}/wide.xml", "w").write("<r>" + "<a/>" * 12000000 + "</r>")
PY
for shape in deep wide; do
    got=$(/usr/bin/time -f '%M' -o "$work/$shape.kb" "$host" call preview_import \
        "$(jq -cn --arg p "$work/$shape.xml" '{filePath:$p, format:"KeePass"}')" 2>/dev/null)
    check_true "xml-$shape-refused" "jq_holds '.Import | startswith(\"Parse error: XML\")' <<<'$got' >/dev/null" "$got"
    kb=$(tail -1 "$work/$shape.kb")
    check_true "xml-$shape-memory" "((kb < 262144))" "peak ${kb} kB"
done

# --- Refused while read, before anything large is built ------------------------------------
# One row of 52 million empty cells; a column name of 1 MB over 100,000 rows; 12 million elements
# behind a document type whose internal subset holds a quote in a comment, in a processing
# instruction or in an ignored section, or a '>' outside any declaration (which ends the
# declaration for the parser).
python3 - "$work" <<'PY'
import sys
w = sys.argv[1]
open(f"{w}/commas.csv", "wb").write(b"," * (52428800 - 1) + b"\n")
open(f"{w}/long-name.csv", "wb").write(b"x" * 1048576 + b"\n" + b"a\n" * 100000)
body = b"<r>" + b"<a/>" * 12000000 + b"</r>"
for name, head, tail in [
    ("comment", b"<!DOCTYPE r [<!-- it's -->]>", b""),
    ("pi", b"<!DOCTYPE r [<?pi it's ?>]>", b""),
    ("ignored", b"<!DOCTYPE r [<![IGNORE[ ' ]]>]>", b""),
    ("gt", b"<!DOCTYPE r [ > ", b" ]>"),
]:
    open(f"{w}/subset-{name}.xml", "wb").write(head + body + tail)
PY
# refused NAME FILE FORMAT WANT: the reply and the peak resident size of the process reading FILE.
refused() {
    local got kb
    got=$(/usr/bin/time -f '%M' -o "$work/$1.kb" "$host" call preview_import \
        "$(jq -cn --arg p "$2" --arg f "$3" '{filePath:$p, format:$f}')" 2>/dev/null)
    check "$1-refused" "$got" "$4"
    kb=$(tail -1 "$work/$1.kb")
    check_true "$1-memory" "((kb < 307200))" "peak ${kb} kB"
}
refused csv-52m-cells "$work/commas.csv" GenericCsv '{"Import":"Parse error: CSV row at line 1 has more than 1000 cells"}'
check csv-52m-cells-columns "$(call detect_csv_columns "$(jq -cn --arg p "$work/commas.csv" '{filePath:$p}')")" \
    '{"Import":"Parse error: CSV row at line 1 has more than 1000 cells"}'
refused csv-long-name "$work/long-name.csv" GenericCsv \
    '{"Import":"Parse error: CSV column names repeated over the rows come to more than 50 MB"}'
for name in comment pi ignored gt; do
    refused "xml-subset-$name" "$work/subset-$name.xml" KeePass '{"Import":"Parse error: XML has more than 4000000 elements"}'
done

finish
