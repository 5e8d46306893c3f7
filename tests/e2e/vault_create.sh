#!/usr/bin/env bash
# Creates a vault through the dev host and judges the result with git, python and jq.
# Usage: vault_create.sh DEVHOST SOURCE_DIR
set -euo pipefail
DEVHOST=$1
SRC=$2
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
PW='correct horse battery'
work_dir
DIR=$work
call() { "$DEVHOST" call "$@" 2>/dev/null; }

out=$(call create_vault "$(jq -cn --arg p "$PW" --arg d "$DIR" '{password:$p,vaultDir:$d}')")
RK=$(jq -r .recovery_key <<<"$out")
[ ${#RK} -eq 44 ] || abort "recovery key: $out"

# History: one commit, fifteen help pages, nothing private, the managed ignore rules.
[ "$(git -C "$DIR" log --format=%s)" = "Initial vault setup" ] || abort "log"
[ "$(git -C "$DIR" ls-files help | wc -l)" -eq 15 ] || abort "help pages"
! git -C "$DIR" ls-files | grep -q '^\.securenotes/' || abort ".securenotes tracked"
for p in .securenotes/x .inbox/y a.tmp; do git -C "$DIR" check-ignore -q "$p" || abort "not ignored: $p"; done
git -C "$DIR" fsck --strict >/dev/null 2>&1 || abort "fsck"
[ "$(stat -c %a "$DIR/.securenotes")" = 700 ] || abort "mode of .securenotes"

# Key file: 77 bytes, opened with the password by outside libraries, holding the recovery key.
[ "$(stat -c %s "$DIR/.securenotes/vault.key")" -eq 77 ] || abort "key size"
[ "$(/usr/bin/python3 "$SRC/tests/peers/vault_key_check.py" "$DIR" "$PW" "$RK")" = ok ] || abort "key file"

# Settings: 51 keys in order, no final line feed; clients: two, hashes only; no token anywhere.
/usr/bin/python3 - "$DIR" "$RK" <<'PY' || abort "settings or clients"
import base64, hashlib, json, re, sys, os
d, rk = sys.argv[1], sys.argv[2]
keys = """vault_version vault_id theme editor_font_size editor_font_family auto_save_delay_ms
clipboard_clear_seconds secret_auto_hide_seconds auto_lock_minutes biometric_mode sync_backend sync_remote_url
sync_interval_seconds last_opened_page_id encrypted_page_display ui_scale markdown_extensions
attachment_size_limit_mb trash_retention_days attachment_encrypt_default recovery_key_saved_path
recovery_key_saved_at local_api_enabled local_api_port ssh_agent_enabled local_api_token local_api_notes_token
local_api_secrets_token secret_access_mode access_log_retention_months secret_read_rate_limit_per_minute
rotation_reminder_days memory_episodic_retention_days memory_semantic_retention_days
memory_procedural_retention_days memory_rerank_model ollama_url key_lock_minutes inbox_enabled
inbox_default_folder help_pages_version server_enabled master_key_verify tour_version_seen setup_version_seen
user_email window_maximized window_width window_height window_x window_y""".split()
raw = open(f"{d}/.securenotes/config.json", "rb").read()
assert not raw.endswith(b"\n"), "final line feed"
cfg = json.loads(raw, object_pairs_hook=lambda p: p)
assert [k for k, _ in cfg] == keys, "key order"
cfg = dict(cfg)
assert raw.decode() == json.dumps(cfg, indent=2, ensure_ascii=False), "layout"
assert cfg["help_pages_version"] == "4.2.0"
assert cfg["local_api_token"] is None and cfg["local_api_notes_token"] is None and cfg["local_api_secrets_token"] is None
assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", cfg["vault_id"])
assert len(cfg["master_key_verify"]) == 64
reg = json.load(open(f"{d}/.securenotes/clients.json"))
assert len(reg["clients"]) == 2, reg
assert [c["scope"] for c in reg["clients"]] == ["Notes", "Secrets"]
for c in reg["clients"]:
    assert re.fullmatch(r"[0-9a-f]{64}", c["token_hash"]), c
token = re.compile(rb"nvr[ns]_[0-9a-f]{64}")
for root, _, files in os.walk(d):
    for f in files:
        assert not token.search(open(os.path.join(root, f), "rb").read()), f"token in clear in {f}"
PY

# A second creation is refused.
set +e
again=$(call create_vault "$(jq -cn --arg p "$PW" --arg d "$DIR" '{password:$p,vaultDir:$d}')")
set -e
[ "$again" = "\"vault already exists at $DIR\"" ] || abort "second create: $again"

# A refused change leaves config.json exactly as get_vault_config read it.
bad=$(jq -cn '{config:{vault_version:"2.0",theme:"dark",editor_font_size:14,editor_font_family:"JetBrains Mono",
  auto_save_delay_ms:5000,clipboard_clear_seconds:30,secret_auto_hide_seconds:30,auto_lock_minutes:15,
  biometric_mode:"disabled",sync_backend:"local_git",sync_interval_seconds:60,local_api_port:1023}}')
set +e
lines=$(call --vault "$DIR" --password "$PW" get_vault_config '{}' set_vault_config "$bad")
set -e
[ "$(sed -n 2p <<<"$lines")" = '"invalid config: local_api_port must be 1024–65535, got 1023"' ] || abort "refusal: $lines"
/usr/bin/python3 -c 'import json,sys; got=json.loads(sys.argv[2]); f=open(sys.argv[1]).read(); sys.exit(f != json.dumps(got, indent=2, ensure_ascii=False))' \
  "$DIR/.securenotes/config.json" "$(sed -n 1p <<<"$lines")" || abort "config changed by a refused set"

# With config.json gone, the settings come from the backup.
good=$(jq -c '.config.local_api_port=1024 | .config.theme="light"' <<<"$bad")
call --vault "$DIR" --password "$PW" set_vault_config "$good" >/dev/null || abort "valid set"
[ "$(jq -r .theme "$DIR/.securenotes/config.json")" = light ] || abort "theme not saved"
rm "$DIR/.securenotes/config.json"
unlock=$(jq -cn --arg p "$PW" --arg d "$DIR" '{password:$p,vaultDir:$d}')
theme=$(call unlock_vault "$unlock" get_vault_config '{}' | tail -1 | jq -r .theme)
[ "$theme" = dark ] || abort "backup fallback gave $theme"
ok "vault creation checks"
finish
