// Every command of the dispatcher's table has a screen that calls it, apart from the few the
// window leaves to the other faces and to the back end itself.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { COMMAND_NAMES } from "../generated/commands";

const NEVER_CALLED = [
  "add_security_alert", "decrypt_block", "encrypt_block", "find_stale_credentials", "get_all_security_alerts",
  "get_extension_prefs", "get_health_history", "get_import_history", "get_latest_health", "get_recently_used",
  "git_commit", "git_file_at_commit", "git_log", "key_lock_vault", "log_import", "log_share", "mark_share_accessed",
  "mark_share_revoked", "preview_share", "register_device", "remove_device", "resolve_security_alert",
  "restore_setup_sync", "save_extension_prefs", "save_health_snapshot", "save_vault_stats_snapshot",
  "utility_rotation_due", "vault_exists_at",
];

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sources(join(dir, e.name)) : /\.tsx?$/.test(e.name) ? [readFileSync(join(dir, e.name), "utf8")] : [],
  );
}

// A call names its command either as a member of `commands` or as a string handed to a helper
// (`call`, a CommandView, a page operation).
function namedInSources(): Set<string> {
  const named = new Set<string>();
  for (const text of sources(join(__dirname, "../src")))
    for (const m of text.matchAll(/commands\.([a-z0-9_]+)\b|"([a-z0-9_]+)"/g)) named.add(m[1] ?? m[2]);
  return named;
}

test("the commands the window never calls are all in the table", () => {
  expect(NEVER_CALLED.filter((c) => !(COMMAND_NAMES as readonly string[]).includes(c))).toEqual([]);
});

test("every other command of the table is called by some screen", () => {
  const named = namedInSources();
  const uncalled = COMMAND_NAMES.filter((c) => !NEVER_CALLED.includes(c) && !named.has(c));
  expect(uncalled).toEqual([]);
});
