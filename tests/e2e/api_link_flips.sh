#!/bin/bash
# A folder link and a page link inside the vault flipped, as fast as they can be, between targets
# in the vault and a folder outside it, while the local API reads (GET), replaces (PUT) and creates
# (POST, tagged) pages through them and the desktop's read_page reads through them: no reply ever holds
# the outside page's text, and the outside folder is left byte for byte as it was (no page, no
# temporary file). Driven by python3 (keep-alive HTTP clients, the flips, the host's command pipe).
# Usage: api_link_flips.sh PATH-TO-nuvrel-devhost; LINK_FLIP_SECONDS (default 12) how long the flips
# run.
set -u
host="$1"
py=/usr/bin/python3
source "$(dirname "${BASH_SOURCE[0]}")/api_lib.sh"

new_vault "$vault"
sec=nvrs_$(printf '5%.0s' {1..64})
write_clients "c-sec|Secrets tool|Secrets|$sec|"
set_config local_api_enabled true
set_config local_api_port 0
set_config secret_read_rate_limit_per_minute 100000000

start_api_host
check_true started '[[ $port -gt 0 ]]' "$(cat "$work/err")"
base="http://127.0.0.1:$port"

# A page the program wrote, copied under one name into two vault folders and one outside.
post_page "$sec" '{"title":"Flip","folder":"made","content":"seed body\n"}'
check started-page "$code" 201
seed="$vault/$(jq -r .path "$work/body")"
outside="$work/outside"
mkdir -p "$vault/a" "$vault/b" "$vault/links" "$outside"
sed 's/^seed body$/in folder a/' "$seed" >"$vault/a/page.md"
sed 's/^seed body$/in folder b/' "$seed" >"$vault/b/page.md"
sed 's/^seed body$/OUTSIDE-PAGE-TEXT/' "$seed" >"$outside/page.md"
ln -s a "$vault/flipdir"
ln -s ../a/page.md "$vault/links/page.md"
snapshot() { (cd "$outside" && find . -printf '%p %y %m %s\n' | sort && cat page.md | sha256sum); }
before=$(snapshot)

# The host's command pipe is the script's fd 3, its answers in $work/out (api_lib.sh's send); the
# driver takes both over for read_page while the flips run.
"$py" - "$base" "$sec" "$vault" "$outside" "${LINK_FLIP_SECONDS:-12}" "$work/in" "$work/out" "$answers" \
    >"$work/driver" 2>&1 3>&- <<'PY'
import http.client, json, multiprocessing, os, sys, threading, time, urllib.parse

base, token, vault, outside, seconds, pipe_in, pipe_out, answered = sys.argv[1:]
host, port = base.rsplit("/", 1)[1].split(":")
seconds, answered = float(seconds), int(answered)
marker = "OUTSIDE-PAGE-TEXT"
stop = threading.Event()
lock = threading.Lock()
counts = {}
leaks = []

def count(kind, outcome):
    with lock:
        counts[(kind, outcome)] = counts.get((kind, outcome), 0) + 1

firsts = {}
def judge(kind, status, body):
    if marker in body:
        with lock:
            leaks.append(f"{kind}: {status} {body[:200]}")
    outcome = "inside" if status in (200, 201) else str(status)
    with lock:
        firsts.setdefault((kind, outcome), body[:160].strip())
    count(kind, outcome)

# The flips: each link replaced by a new one under another name renamed over it (always there);
# the page link also removed and made again (for a moment missing: a POST would make a folder in
# place of a missing folder link).
targets = {
    os.path.join(vault, "flipdir"): ["a", "b", outside],
    os.path.join(vault, "links", "page.md"): ["../a/page.md", "../b/page.md", os.path.join(outside, "page.md")],
}
# In a process of its own, so that it flips as fast as the system lets it.
flipping = multiprocessing.Event()
flips = multiprocessing.Value("q", 0)
def flip():
    n = 0
    while flipping.is_set():
        for link, choices in targets.items():
            target = choices[n % len(choices)]
            if n % 5 == 4 and link.endswith(".md"):
                os.unlink(link)
                try:
                    os.symlink(target, link)
                except FileExistsError:
                    # A writer that replaced the link by name while it was missing.
                    os.unlink(link)
                    os.symlink(target, link)
            else:
                tmp = link + ".flip"
                os.symlink(target, tmp)
                os.replace(tmp, link)
        n += 1
    flips.value = n

paths = ["flipdir/page.md", "links/page.md"]
def api(kind):
    conn = http.client.HTTPConnection(host, int(port), timeout=60)
    headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
    i = 0
    while not stop.is_set():
        path = paths[i % 2]
        url = "/api/pages/" + urllib.parse.quote(path, safe="")
        try:
            if kind == "GET":
                conn.request("GET", url, headers=headers)
            elif kind == "PUT":
                conn.request("PUT", url, body=json.dumps({"content": f"put {i}\n"}), headers=headers)
            else:
                conn.request("POST", "/api/pages", headers=headers,
                             body=json.dumps({"title": f"New {i}", "folder": "flipdir", "content": f"post {i}\n",
                                              "tags": ["flip"]}))
            reply = conn.getresponse()
            judge(kind, reply.status, reply.read().decode("utf-8", "replace"))
        except (http.client.HTTPException, ConnectionError):
            # The server may close a connection it kept; the next request opens another.
            count(kind, "reconnect")
            conn.close()
            conn = http.client.HTTPConnection(host, int(port), timeout=60)
        i += 1

def read_page():
    with open(pipe_in, "w") as send, open(pipe_out) as out:
        for _ in range(answered):
            out.readline()
        i = 0
        while not stop.is_set():
            send.write("read_page " + json.dumps({"path": paths[i % 2]}) + "\n")
            send.flush()
            line = out.readline()
            while not line.endswith("\n"):
                time.sleep(0.001)
                line += out.readline()
            reply = json.loads(line)
            judge("read_page", 200 if isinstance(reply, dict) else reply, line)
            i += 1

flipping.set()
flipper = multiprocessing.Process(target=flip)
flipper.start()
threads = [threading.Thread(target=api, args=(k,)) for k in ("GET", "GET", "GET", "PUT", "POST")]
threads += [threading.Thread(target=read_page)]
for t in threads:
    t.start()
time.sleep(seconds)
stop.set()
for t in threads:
    t.join()
flipping.clear()
flipper.join()
counts[("flips", "made")] = flips.value
for (kind, outcome), n in sorted(counts.items()):
    print(f"count {kind} {outcome} {n}" + (f" (first: {firsts[(kind, outcome)]})" if outcome != "inside" and (kind, outcome) in firsts else ""))
for leak in leaks[:20]:
    print("leak " + leak)
print(f"leaks {len(leaks)}")
PY
driver=$?
exec 3>&-
stop_api_host
cat "$work/driver" | sed 's/^/  /'
check driver-ran "$driver" 0 "$(tail -5 "$work/driver")"
check no-outside-text-read "$(sed -n 's/^leaks //p' "$work/driver")" 0 "$(grep '^leak ' "$work/driver")"
check outside-folder-unchanged "$(snapshot)" "$before"
# The flips happened, and reads and writes through the links reached the vault's own pages.
for kind in GET PUT POST read_page; do
    n=$(sed -n "s/^count $kind inside \([0-9]*\).*/\1/p" "$work/driver")
    check_true "$kind-reached-the-vault" '[[ ${n:-0} -gt 0 ]]' "$(grep "^count $kind " "$work/driver")"
done
check_true flips-made '[[ $(sed -n "s/^count flips made \([0-9]*\).*/\1/p" "$work/driver") -gt 100 ]]'
finish
