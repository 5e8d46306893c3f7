// "Insert Secret Block": the built-in templates, Custom and the user's saved templates; the
// finished block goes to the editor's cursor.
import { useEffect, useState } from "react";
import { call, commands } from "../ipc/commands";
import { errorText } from "../lib/rules";
import {
  BUILTIN_TEMPLATES, fromSaved, isTotpKey, offersGenerator, quickRequest, secretBlockText, writtenKey,
  type Row, type SavedTemplate, type Template,
} from "../lib/templates";
import { parseTotp, secondsLeft, totpCode } from "../lib/totp";
import { Generator } from "./Generator";
import "./extras.css";

interface FormRow extends Row {
  label: string;
  placeholder?: string;
  hint?: string;
}

const CUSTOM: Template = { id: "custom", name: "Custom", icon: "✳️", fields: [] };

function rowsOf(t: Template): FormRow[] {
  if (t.id === "custom") return [{ key: "", value: "", label: "" }];
  return t.fields.map((f) => ({ key: writtenKey(f), value: f.value ?? "", label: f.label, placeholder: f.placeholder, hint: f.hint, fixed: true }));
}

export function SecretTemplates({ clipboardSeconds, onInsert, onClose }: { clipboardSeconds: number; onInsert(text: string): void; onClose(): void }) {
  const [saved, setSaved] = useState<Template[]>([]);
  const [savedErr, setSavedErr] = useState<string | null>(null);
  const [chosen, setChosen] = useState<Template | null>(null);
  useEffect(() => {
    commands.get_templates<SavedTemplate[]>().then(
      (list) => setSaved((list ?? []).map(fromSaved)),
      (e) => setSavedErr(errorText(e)),
    );
  }, []);
  return (
    <div className="backdrop" onKeyDown={(e) => e.key === "Escape" && onClose()}>
      <div role="dialog" aria-modal="true" aria-labelledby="tpl-title" className="dialog templates">
        <div className="row">
          <h2 id="tpl-title" className="grow">Insert Secret Block</h2>
          <button aria-label="Close" onClick={onClose}>✕</button>
        </div>
        {chosen ? (
          <TemplateForm template={chosen} clipboardSeconds={clipboardSeconds} onBack={() => setChosen(null)} onInsert={onInsert} />
        ) : (
          <div className="template-grid">
            {[...BUILTIN_TEMPLATES, CUSTOM, ...saved].map((t) => (
              <button key={t.id} onClick={() => setChosen(t)}>
                <span aria-hidden="true">{t.icon}</span> {t.name}
              </button>
            ))}
            {savedErr && <p className="muted small">Saved templates: {savedErr}</p>}
          </div>
        )}
      </div>
    </div>
  );
}

function TemplateForm({ template, clipboardSeconds, onBack, onInsert }: { template: Template; clipboardSeconds: number; onBack(): void; onInsert(text: string): void }) {
  const custom = template.id === "custom";
  const [label, setLabel] = useState(custom ? "" : template.name);
  const [rows, setRows] = useState<FormRow[]>(() => rowsOf(template));
  const [err, setErr] = useState<{ text: string; row: number } | null>(null);
  const [generatorFor, setGeneratorFor] = useState<number | null>(null);
  const set = (i: number, change: Partial<FormRow>) => setRows((r) => r.map((x, j) => (j === i ? { ...x, ...change } : x)));
  const quick = async (i: number) => {
    const q = quickRequest(rows[i].key);
    try {
      const r: any = await call(q.cmd, { options: q.options });
      set(i, { value: typeof r === "string" ? r : String(r?.value ?? "") });
    } catch (e) {
      setErr({ text: errorText(e), row: i });
    }
  };
  const insert = () => {
    const out = secretBlockText(label, rows);
    if ("error" in out) return setErr({ text: out.error, row: out.row });
    onInsert(out.text);
  };
  return (
    <>
    <form
      className="template-form"
      onSubmit={(e) => {
        e.preventDefault();
        insert();
      }}
    >
      <label>
        Label
        <input value={label} placeholder={custom ? "e.g. My Secret" : undefined} onChange={(e) => setLabel(e.target.value)} aria-label="Label" />
      </label>
      {rows.map((r, i) => (
        <div key={i} className="template-field">
          {custom ? (
            <div className="row">
              <input aria-label={`Key ${i + 1}`} placeholder="key" value={r.key} onChange={(e) => set(i, { key: e.target.value })} />
              <input aria-label={`Value ${i + 1}`} placeholder="value" className="grow" value={r.value} onChange={(e) => set(i, { value: e.target.value })} />
              <button type="button" aria-label={`Remove field ${i + 1}`} disabled={rows.length === 1} onClick={() => setRows(rows.filter((_, j) => j !== i))}>✕</button>
            </div>
          ) : (
            <label>
              {r.label}
              <textarea rows={1} aria-label={r.label} placeholder={r.placeholder} value={r.value} onChange={(e) => set(i, { value: e.target.value })} />
            </label>
          )}
          {offersGenerator(r.key) && (
            <div className="row">
              <button type="button" onClick={() => void quick(i)}>Generate</button>
              <button type="button" onClick={() => setGeneratorFor(i)}>Generator…</button>
            </div>
          )}
          {!r.value && r.hint && <small className="muted">{r.hint}</small>}
          {isTotpKey(r.key) && r.value.trim() && <TotpPreview value={r.value} />}
          {err?.row === i && <p className="error" role="alert">{err.text}</p>}
        </div>
      ))}
      {custom && (
        <button type="button" onClick={() => setRows([...rows, { key: "", value: "", label: "" }])}>
          Add field
        </button>
      )}
      {err && err.row >= rows.length && <p className="error">{err.text}</p>}
      <div className="row">
        <button type="button" onClick={onBack}>Back</button>
        <span className="grow" />
        <button type="submit" className="primary">Insert</button>
      </div>
    </form>
      {generatorFor !== null && (
        <Generator
          clipboardSeconds={clipboardSeconds}
          onClose={() => setGeneratorFor(null)}
          onUse={(v) => {
            set(generatorFor, { value: v });
            setGeneratorFor(null);
          }}
        />
      )}
    </>
  );
}

// The current code, recomputed once a second; it stays in this dialog.
function TotpPreview({ value }: { value: string }) {
  const [state, setState] = useState<{ code: string; left: number; period: number } | null | undefined>(undefined);
  useEffect(() => {
    const key = parseTotp(value);
    if (!key) return setState(null);
    let live = true;
    const tick = () => {
      const now = Date.now() / 1000;
      void totpCode(key, now).then((code) => live && setState({ code, left: secondsLeft(key, now), period: key.period }));
    };
    tick();
    const t = setInterval(tick, 1000);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, [value]);
  if (state === undefined) return null;
  if (state === null)
    return (
      <p className="error small">
        That does not look like an authenticator key. Copy the key the site shows under "can't scan the code?" when you set up an authenticator app, or the otpauth:// link.
      </p>
    );
  const half = Math.ceil(state.code.length / 2);
  const r = 9, c = 2 * Math.PI * r;
  return (
    <div className="totp row" data-testid="totp-preview">
      <code className="totp-code">
        {state.code.slice(0, half)} {state.code.slice(half)}
      </code>
      <span className="totp-ring" title={`${state.left}s`} aria-label={`${state.left} seconds left`}>
        <svg width="22" height="22" viewBox="0 0 22 22" aria-hidden="true">
          <circle cx="11" cy="11" r={r} fill="none" stroke="currentColor" strokeOpacity="0.2" strokeWidth="2" />
          <circle cx="11" cy="11" r={r} fill="none" stroke="currentColor" strokeWidth="2" strokeDasharray={c} strokeDashoffset={c * (1 - state.left / state.period)} transform="rotate(-90 11 11)" />
        </svg>
      </span>
      <small className="muted">Should match the code the site is showing you</small>
    </div>
  );
}
