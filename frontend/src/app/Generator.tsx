// The password generator with its history tab. Every password it shows for 700 ms is kept
// in the vault; copying it or handing it to a field marks its record used.
import { useCallback, useEffect, useState } from "react";
import { commands } from "../ipc/commands";
import { copySecret } from "../lib/clipboard";
import { clearable, clearButtonText, countText, masked, PasswordHistory, type Entry } from "../lib/pwhistory";
import { errorText } from "../lib/rules";
import "./extras.css";

export const passwordHistory = new PasswordHistory({
  listPages: () => commands.list_pages({ first: null }),
  createPage: (title, folder, content) => commands.create_page({ title, folder, content }),
  readPage: (path) => commands.read_page({ path }),
  updatePage: async (path, content) => void (await commands.update_page({ path, content, ifMatch: null })),
});

const valueOf = (r: any): string => (typeof r === "string" ? r : String(r?.value ?? ""));

interface Props {
  clipboardSeconds: number;
  onClose(): void;
  onUse?(value: string): void; // opened from a field: the chosen value goes there
}

export function Generator({ clipboardSeconds, onClose, onUse }: Props) {
  const [tab, setTab] = useState<"Password" | "History">("Password");
  return (
    <div className="backdrop" onKeyDown={(e) => e.key === "Escape" && onClose()}>
      <div role="dialog" aria-modal="true" aria-labelledby="gen-title" className="dialog generator">
        <div className="row">
          <h2 id="gen-title" className="grow">Password Generator</h2>
          <button aria-label="Close" onClick={onClose}>✕</button>
        </div>
        <div role="tablist" className="tabs">
          {(["Password", "History"] as const).map((t) => (
            <button key={t} role="tab" aria-selected={tab === t} onClick={() => setTab(t)}>
              {t}
            </button>
          ))}
        </div>
        {tab === "Password" ? <PasswordTab clipboardSeconds={clipboardSeconds} onUse={onUse} /> : <HistoryTab clipboardSeconds={clipboardSeconds} />}
      </div>
    </div>
  );
}

function PasswordTab({ clipboardSeconds, onUse }: { clipboardSeconds: number; onUse?(v: string): void }) {
  const [length, setLength] = useState(20);
  const [symbols, setSymbols] = useState(true);
  const [value, setValue] = useState("");
  const [copied, setCopied] = useState(false);
  const [err, setErr] = useState<string | null>(null);
  const generate = useCallback(async () => {
    try {
      const r = await commands.generate_password({ options: { length, uppercase: true, lowercase: true, numbers: true, special: symbols } });
      setValue(valueOf(r));
      setErr(null);
    } catch (e) {
      setErr(errorText(e));
    }
  }, [length, symbols]);
  useEffect(() => void generate(), [generate]);
  // Kept once it has been on screen for 700 ms without changing.
  useEffect(() => {
    if (!value) return;
    const t = setTimeout(() => void passwordHistory.record(value).catch(() => undefined), 700);
    return () => clearTimeout(t);
  }, [value]);
  const copy = async () => {
    try {
      await copySecret(value, clipboardSeconds);
      void passwordHistory.markUsed(value).catch(() => undefined);
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    } catch (e) {
      setErr(errorText(e));
    }
  };
  return (
    <div className="gen-pane">
      <code className="generated" data-testid="generated-password">{value}</code>
      <div className="row">
        <label>
          Length <input type="number" min={8} max={128} value={length} aria-label="Length" onChange={(e) => setLength(Math.min(128, Math.max(8, Math.round(+e.target.value) || 8)))} />
        </label>
        <label>
          <input type="checkbox" checked={symbols} onChange={(e) => setSymbols(e.target.checked)} /> Symbols
        </label>
      </div>
      <div className="row">
        <button onClick={() => void generate()}>Regenerate</button>
        <button disabled={!value} onClick={() => void copy()}>{copied ? "Copied" : "Copy"}</button>
        {onUse && (
          <button
            className="primary"
            disabled={!value}
            onClick={() => {
              void passwordHistory.markUsed(value).catch(() => undefined);
              onUse(value);
            }}
          >
            Use
          </button>
        )}
      </div>
      {err && <p className="error">{err}</p>}
    </div>
  );
}

export function HistoryTab({ clipboardSeconds }: { clipboardSeconds: number }) {
  const [entries, setEntries] = useState<Entry[] | null>(null);
  const [err, setErr] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const load = useCallback(() => passwordHistory.list().then(setEntries, (e) => setErr(errorText(e))), []);
  useEffect(() => void load(), [load]);
  const unused = entries ? clearable(entries, Date.now()).length : 0;
  const clear = async () => {
    if (!entries) return;
    setBusy(true);
    try {
      const n = await passwordHistory.clearUnused(entries);
      setNote(`Removed ${n}.`);
      await load();
    } catch (e) {
      setErr(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="gen-pane" aria-label="Generated password history">
      {err && <p className="error">{err}</p>}
      {entries && <p data-testid="history-count">{countText(entries.length)}</p>}
      {entries && !entries.length && <p className="muted">Nothing yet. Every password you generate is kept here.</p>}
      <ul className="history">
        {entries?.map((e) => <HistoryRow key={`${e.page}|${e.label}|${e.password}`} entry={e} clipboardSeconds={clipboardSeconds} />)}
      </ul>
      <button disabled={busy || !unused} onClick={() => void clear()}>{clearButtonText(unused, busy)}</button>
      {note && <p className="muted">{note}</p>}
      <p className="muted small">
        Saved in your vault, encrypted, and synced with your other devices. Nothing is removed on its own, and passwords you copied or inserted are never cleared by this button.
      </p>
    </div>
  );
}

function HistoryRow({ entry, clipboardSeconds }: { entry: Entry; clipboardSeconds: number }) {
  const [shown, setShown] = useState(false);
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      await copySecret(entry.password, clipboardSeconds);
      setCopied(true);
      setTimeout(() => setCopied(false), 2000);
    } catch {
      // the clipboard refused; nothing is marked
    }
  };
  const when = new Date(entry.generated);
  return (
    <li className="row">
      <code className="grow">{shown ? entry.password : masked(entry.password)}</code>
      <button onClick={() => setShown(!shown)}>{shown ? "Hide" : "Show"}</button>
      <button onClick={() => void copy()}>{copied ? "Copied" : "Copy"}</button>
      <small>
        {entry.used ? "used" : "not used"} · {entry.source}
        {entry.site ? ` · ${entry.site}` : ""} · {Number.isNaN(when.getTime()) ? entry.generated : when.toLocaleString()}
      </small>
    </li>
  );
}
