// Settings with its sections, the utilities and the activity panels. A panel whose command
// fails shows the reply in its own place, so nothing around it moves.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { app, dialog } from "../ipc/builtins";
import { call, commands, type CommandArgs, type CommandName } from "../ipc/commands";
import { errorText, MIN_PASSWORD, NUMBER_SETTINGS, THEMES } from "../lib/rules";
import { CLIENT_SCOPES, ENCRYPTED_PAGE_DISPLAY, EXTENSION_NAMES, nameWords, wordsOf } from "../lib/display";
import { ACTIVITY, EXTENSIONS, SETTINGS_SECTIONS, UTILITIES, extensionsOn, type SettingsSection } from "../lib/sections";
import { DataView } from "./DataView";
import { VaultStats } from "./VaultStats";
import { useVault } from "./vault";
import { MediaUsage } from "./Attachments";

type OnError = (e: unknown) => void;

// Runs one command when shown (and again on `refresh`), and shows its reply, or its failure
// in the reply's place.
export function CommandView<N extends CommandName>({ cmd, args, empty, refresh = 0, render }: { cmd: N; args?: CommandArgs[N]; empty?: string; refresh?: number; render?(v: any): ReactNode }) {
  const [value, setValue] = useState<{ v: unknown } | { failed: string } | null>(null);
  const key = JSON.stringify(args ?? {});
  useEffect(() => {
    let live = true;
    setValue(null);
    call(cmd, args ?? ({} as CommandArgs[N])).then(
      (v) => live && setValue({ v }),
      (e) => live && setValue({ failed: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [cmd, key, refresh]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!value) return null;
  if ("failed" in value) return <p className="inline-error" role="status">{value.failed}</p>;
  return <>{render ? render(value.v) : <DataView value={value.v} empty={empty} />}</>;
}

// A setting that is on or off, saved as it is switched. It moves at once and goes back when
// the save fails.
function Switch({ label, name, checked, onChange }: { label: string; name?: string; checked: boolean; onChange(on: boolean): Promise<boolean> }) {
  const [on, setOn] = useState(checked);
  useEffect(() => setOn(checked), [checked]);
  return (
    <label className="check switch">
      <input
        type="checkbox"
        role="switch"
        aria-label={name}
        checked={on}
        onChange={(e) => {
          const want = e.target.checked;
          setOn(want);
          void onChange(want).then((ok) => ok || setOn(!want));
        }}
      />{" "}
      {label}
    </label>
  );
}

// Sections of tables and charts take more of the room; the heading and the tabs keep their
// width, so nothing moves under the pointer when the section changes.
const WIDE = new Set<SettingsSection>(["Integrations", "Agent Memory", "Utilities", "Activity"]);

function SubTabs<T extends string>({ names, current, set, label }: { names: readonly T[]; current: T; set: (t: T) => void; label: string }) {
  return (
    <div role="tablist" aria-label={label} className="tabs wrap">
      {names.map((n) => (
        <button key={n} role="tab" aria-selected={current === n} onClick={() => set(n)}>
          {n}
        </button>
      ))}
    </div>
  );
}

export function SettingsPanel({
  theme,
  setTheme,
  onError,
  onClose,
  section: initial = "General",
  trash,
  history,
}: {
  theme: string;
  setTheme(t: string): void;
  onError: OnError;
  onClose(): void;
  section?: SettingsSection;
  trash: ReactNode;
  history: ReactNode;
}) {
  const v = useVault();
  const c = v.config ?? {};
  const [section, setSection] = useState<SettingsSection>(initial);
  const save = useCallback(
    (p: Record<string, unknown>) =>
      v.saveConfig(p).then(
        () => true,
        (e) => (onError(e), false),
      ),
    [v, onError],
  );
  const saveNumber = (key: string, min: number, max: number, raw: string) => {
    const n = Math.round(Number(raw));
    if (raw.trim() === "" || !Number.isFinite(n)) return;
    void save({ [key]: Math.min(max, Math.max(min, n)) });
  };
  const numbers = (keys: string[]) =>
    NUMBER_SETTINGS.filter((s) => keys.includes(s.key)).map((s) => (
      <label key={s.key}>
        {s.label} ({s.unit})
        <input type="number" min={s.min} max={s.max} defaultValue={Number(c[s.key] ?? s.fallback)} onBlur={(e) => saveNumber(s.key, s.min, s.max, e.target.value)} />
      </label>
    ));

  return (
    <section className="settings" aria-label="Settings">
      <div className="row panel-head">
        <h2 className="grow">Settings</h2>
        <button onClick={onClose} aria-label="Close settings" title="Close (Esc)">
          ✕ Close
        </button>
      </div>
      <SubTabs names={SETTINGS_SECTIONS} current={section} set={setSection} label="Settings sections" />
      <div className={`section-body${WIDE.has(section) ? " wide" : ""}`} aria-label={section} role="tabpanel">
        {section === "General" && (
          <>
            <label>
              Theme
              <select
                value={theme}
                onChange={(e) => {
                  setTheme(e.target.value);
                  void save({ theme: e.target.value });
                }}
              >
                {THEMES.map((t) => (
                  <option key={t} value={t}>
                    {nameWords(t)}
                  </option>
                ))}
              </select>
            </label>
            {numbers(["trash_retention_days"])}
            <button onClick={() => commands.reset_to_defaults().then(() => commands.get_vault_config()).then((cfg) => v.saveConfig(cfg as any), onError)}>Reset settings to defaults</button>
          </>
        )}
        {section === "Editor" && numbers(["editor_font_size"])}
        {section === "Extensions" && <Extensions value={c.markdown_extensions} save={(m) => void save({ markdown_extensions: m })} />}
        {section === "Integrations" && <Integrations onError={onError} config={c} save={save} />}
        {section === "Agent Memory" && <CommandView cmd="memory_overview" />}
        {section === "Security" && (
          <>
            {numbers(["secret_auto_hide_seconds", "clipboard_clear_seconds", "rotation_reminder_days", "auto_lock_minutes", "key_lock_minutes"])}
            <label>
              Encrypted pages
              <select value={String(c.encrypted_page_display ?? "lock_overlay")} onChange={(e) => void save({ encrypted_page_display: e.target.value })}>
                {ENCRYPTED_PAGE_DISPLAY.map(([value, words]) => (
                  <option key={value} value={value}>
                    {words}
                  </option>
                ))}
              </select>
            </label>
            <Switch
              label="Ask before an agent reads a secret"
              checked={c.secret_access_mode === "approve"}
              onChange={(on) => save({ secret_access_mode: on ? "approve" : "auto" })}
            />
            <ChangePassword onError={onError} />
            <CommandView cmd="biometric_available" render={(ok) => <p className="muted">{ok === true ? "Biometric unlock is available on this machine." : "Biometric unlock is not available on this machine."}</p>} />
          </>
        )}
        {section === "Passkeys" && <CommandView cmd="list_passkeys" empty="No passkeys stored." />}
        {section === "Account & Sync" && <SyncPanel onError={onError} />}
        {section === "Import / Export" && <ImportExport onError={onError} />}
        {section === "Utilities" && <Utilities onError={onError} trash={trash} history={history} />}
        {section === "Activity" && <Activity />}
        {section === "Automation" && <CommandView cmd="get_automation_rules" empty="No automation rules." />}
        {section === "About" && <About />}
      </div>
    </section>
  );
}

function Extensions({ value, save }: { value: Record<string, boolean> | undefined; save(m: Record<string, boolean>): void }) {
  const on = extensionsOn(value);
  return (
    <div className="grid-checks">
      {EXTENSIONS.map((x) => (
        <label key={x} className="check">
          <input type="checkbox" checked={on[x]} onChange={(e) => save({ ...on, [x]: e.target.checked })} /> {EXTENSION_NAMES[x] ?? x}
        </label>
      ))}
    </div>
  );
}

function ChangePassword({ onError }: { onError: OnError }) {
  const [old, setOld] = useState("");
  const [next, setNext] = useState("");
  const [again, setAgain] = useState("");
  const [done, setDone] = useState(false);
  const ok = old && [...next].length >= MIN_PASSWORD && next === again;
  return (
    <form
      className="stack"
      aria-label="Change master password"
      onSubmit={(e) => {
        e.preventDefault();
        if (!ok) return;
        commands.change_master_password({ oldPassword: old, newPassword: next }).then(() => setDone(true), onError).finally(() => {
          setOld("");
          setNext("");
          setAgain("");
        });
      }}
    >
      <h3>Change master password</h3>
      <input type="password" aria-label="Current master password" placeholder="Current master password" value={old} onChange={(e) => setOld(e.target.value)} />
      <input type="password" aria-label="New master password" placeholder="New master password" value={next} onChange={(e) => setNext(e.target.value)} />
      <input type="password" aria-label="Repeat new master password" placeholder="Repeat new master password" value={again} onChange={(e) => setAgain(e.target.value)} />
      {next && again && next !== again && <p className="error">The two passwords do not match.</p>}
      <button type="submit" disabled={!ok}>Change password</button>
      {done && <p className="muted">The master password was changed.</p>}
    </form>
  );
}

function Integrations({ onError, config, save }: { onError: OnError; config: Record<string, any>; save(p: Record<string, unknown>): Promise<boolean> }) {
  const [n, setN] = useState(0);
  const [name, setName] = useState("");
  const [scope, setScope] = useState("notes");
  const [made, setMade] = useState<unknown>(null);
  const act = <N extends CommandName>(cmd: N, args: CommandArgs[N]) =>
    call(cmd, args).then(
      (r) => {
        setN((x) => x + 1);
        return r;
      },
      (e) => {
        onError(e);
        return undefined;
      },
    );
  return (
    <>
      <h3>Local API</h3>
      <CommandView
        cmd="local_api_status"
        refresh={n}
        render={(s: any) => <p>{s?.running ? `Running on 127.0.0.1, port ${s.port}.` : `Stopped. It listens on port ${config.local_api_port ?? 9315} when started.`}</p>}
      />
      <div className="row tools">
        <button onClick={() => void act("start_local_api", {})}>Start local API</button>
        <button onClick={() => void act("stop_local_api", {})}>Stop local API</button>
        <Switch label="Start with Nuvrel" name="Start the local API with Nuvrel" checked={config.local_api_enabled === true} onChange={(on) => save({ local_api_enabled: on })} />
      </div>
      <h3>API clients</h3>
      <CommandView
        cmd="list_api_clients"
        refresh={n}
        render={(list: any[]) =>
          list?.length ? (
            <ul>
              {list.map((cl) => (
                <li key={cl.id} className="row">
                  <span className="grow">
                    {cl.name} <small className="muted">{wordsOf(CLIENT_SCOPES, String(cl.scope))}</small>
                  </span>
                  <button onClick={() => void act("revoke_api_client", { id: cl.id })}>Revoke</button>
                </li>
              ))}
            </ul>
          ) : (
            <p className="muted">No API clients.</p>
          )
        }
      />
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          if (name.trim()) void act("create_api_client", { name: name.trim(), scope, namespaces: [] }).then((r) => r !== undefined && (setMade(r), setName("")));
        }}
      >
        <input aria-label="Client name" placeholder="Client name" value={name} onChange={(e) => setName(e.target.value)} />
        <select aria-label="Client scope" value={scope} onChange={(e) => setScope(e.target.value)}>
          {CLIENT_SCOPES.map(([value, words]) => (
            <option key={value} value={value}>
              {words}
            </option>
          ))}
        </select>
        <button type="submit" disabled={!name.trim()}>Add client</button>
      </form>
      {made !== null && (
        <div className="notice">
          <p>Shown once: keep the client's token now.</p>
          <DataView value={made} />
          <button onClick={() => setMade(null)}>Done</button>
        </div>
      )}
      <h3>Approval grants</h3>
      <CommandView
        cmd="list_approval_grants"
        refresh={n}
        render={(list: any[]) =>
          list?.length ? (
            <ul>
              {list.map((g, i) => (
                <li key={i} className="row">
                  <span className="grow">
                    {g.client_name ?? g.clientId ?? g.client_id} → {g.target}
                  </span>
                  <button onClick={() => void act("revoke_approval_grant", { clientId: g.client_id ?? g.clientId, target: g.target })}>Revoke</button>
                </li>
              ))}
            </ul>
          ) : (
            <p className="muted">No standing approvals.</p>
          )
        }
      />
      <h3>SSH agent</h3>
      <CommandView
        cmd="ssh_agent_status"
        refresh={n}
        render={(s: any) => <p>{s?.running ? `Running at ${s.socket}.` : "Stopped."}</p>}
      />
      <div className="row tools">
        <button onClick={() => void act("start_ssh_agent", {})}>Start SSH agent</button>
        <button onClick={() => void act("stop_ssh_agent", {})}>Stop SSH agent</button>
        <Switch label="Start with Nuvrel" name="Start the SSH agent with Nuvrel" checked={config.ssh_agent_enabled === true} onChange={(on) => save({ ssh_agent_enabled: on })} />
      </div>
      <h3>AI tools</h3>
      <div className="row">
        <button onClick={() => void act("connect_ai_tool", { scope: "notes" }).then((r) => r !== undefined && setMade(r))}>Connect an AI tool (notes)</button>
        <button onClick={() => void act("connect_ai_tool", { scope: "secrets" }).then((r) => r !== undefined && setMade(r))}>Connect an AI tool (secrets)</button>
      </div>
    </>
  );
}

// Hosted sync: its status and the pull-then-push action; the back end answers for itself.
export function SyncPanel({ onError }: { onError: OnError }) {
  const [n, setN] = useState(0);
  const [busy, setBusy] = useState(false);
  const sync = async () => {
    setBusy(true);
    try {
      const pulled = await commands.sync_v2_pull<any>();
      const conflicts: string[] = pulled?.conflicts ?? [];
      if (conflicts.length) throw `Sync is paused: ${conflicts.join("; ")}`;
      await commands.sync_v2_push();
    } catch (e) {
      onError(e);
    } finally {
      setBusy(false);
      setN((x) => x + 1);
    }
  };
  return (
    <>
      <h3>Sync</h3>
      <CommandView cmd="sync_v2_status" refresh={n} />
      <button disabled={busy} onClick={() => void sync()}>
        {busy ? "Syncing..." : "Sync now"}
      </button>
      <h3>Account</h3>
      <CommandView cmd="get_email_state" />
    </>
  );
}

function ImportExport({ onError }: { onError: OnError }) {
  const [done, setDone] = useState<string | null>(null);
  const run = async <N extends CommandName>(title: string, fallback: string, cmd: N, args: (p: string) => CommandArgs[N], open = false) => {
    try {
      const p = open ? await dialog.openFile(title) : await dialog.save(title, fallback);
      if (!p) return;
      await call(cmd, args(p));
      setDone(`${title}: done.`);
    } catch (e) {
      onError(e);
    }
  };
  return (
    <>
      <div className="row tools">
        <button onClick={() => void run("Export the whole vault", "vault.zip", "export_vault_complete", (filePath) => ({ filePath, password: null }))}>Export vault…</button>
        <button onClick={() => void run("Export secrets", "secrets.csv", "export_secrets_only", (filePath) => ({ filePath, format: "csv" }))}>Export secrets…</button>
        <button onClick={() => void run("Import a vault export", "", "import_from_zip", (zipPath) => ({ zipPath, password: null }), true)}>Import from zip…</button>
        <button onClick={() => void run("Import a markdown file", "", "preview_markdown_import", (filePath) => ({ filePath }), true)}>Import markdown…</button>
      </div>
      {done && <p className="muted">{done}</p>}
    </>
  );
}

const UTILITY_COMMANDS: Record<string, CommandName> = {
  "Vault Statistics": "utility_vault_stats",
  "Password Health": "utility_password_health",
  "Duplicate Finder": "utility_find_duplicates",
  "Tag Manager": "utility_list_tags_usage",
  "Breach Check": "utility_breach_check",
};

function Utilities({ onError, trash, history }: { onError: OnError; trash: ReactNode; history: ReactNode }) {
  const [u, setU] = useState<(typeof UTILITIES)[number]>("Vault Statistics");
  return (
    <>
      <SubTabs names={UTILITIES} current={u} set={setU} label="Utilities" />
      {UTILITY_COMMANDS[u] && <CommandView key={u} cmd={UTILITY_COMMANDS[u]} />}
      {u === "Vault Statistics" && <MediaUsage onError={onError} />}
      {u === "Consolidate" && <CommandView cmd="utility_consolidate_preview" args={{ sourceFolders: [] }} />}
      {u === "Trash" && trash}
      {u === "Version History" && history}
    </>
  );
}

const ACTIVITY_COMMANDS: Record<(typeof ACTIVITY)[number], CommandName> = {
  "Share Log": "get_share_log",
  Usage: "get_usage_journal",
  Devices: "get_devices",
  "Vault Stats": "get_vault_stats",
  "Security Alerts": "get_security_alerts",
  "Automation Rules": "get_automation_rules",
  Templates: "get_templates",
};

function Activity() {
  const [a, setA] = useState<(typeof ACTIVITY)[number]>("Share Log");
  return (
    <>
      <SubTabs names={ACTIVITY} current={a} set={setA} label="Activity" />
      {a === "Vault Stats" ? <VaultStats /> : <CommandView key={a} cmd={ACTIVITY_COMMANDS[a]} />}
    </>
  );
}

function About() {
  const v = useVault();
  const [version, setVersion] = useState("");
  const [exe, setExe] = useState("");
  useEffect(() => {
    app.getVersion().then(setVersion, () => {});
    commands.get_exe_path<string>().then(setExe, () => {});
  }, []);
  return (
    <dl className="data">
      <div className="row">
        <dt>Version</dt>
        <dd>v{version}</dd>
      </div>
      <div className="row">
        <dt>Vault folder</dt>
        <dd>{v.vaultDir}</dd>
      </div>
      <div className="row">
        <dt>Program</dt>
        <dd>{exe}</dd>
      </div>
    </dl>
  );
}
