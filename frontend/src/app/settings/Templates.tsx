// The user's secret templates: added, edited and deleted here, offered by "Insert Secret Block"
// beside the built-in ones.
import { useCallback, useEffect, useState } from "react";
import { commands } from "../../ipc/commands";
import type { SavedTemplate } from "../../lib/templates";
import { errorText } from "../../lib/rules";
import { ConfirmButton, Failure } from "./acting";

const FIELD_TYPES = ["text", "password", "url", "email", "number"];
type Field = SavedTemplate["fields"][number];
const blankField = (): Field => ({ key: "", label: "", field_type: "text", default_value: null, required: false });

export function SecretTemplateList() {
  const [list, setList] = useState<SavedTemplate[] | null>(null);
  const [err, setErr] = useState<string | null>(null);
  const [editing, setEditing] = useState<SavedTemplate | "new" | null>(null);
  const load = useCallback(
    () =>
      commands.get_templates<SavedTemplate[]>().then(
        (l) => (setList(l ?? []), setErr(null)),
        (e) => setErr(errorText(e)),
      ),
    [],
  );
  useEffect(() => void load(), [load]);
  const remove = async (id: string) => {
    setErr(null);
    try {
      await commands.delete_template({ templateId: id });
    } catch (e) {
      setErr(errorText(e));
    }
    await load();
  };
  const done = () => (setEditing(null), void load());
  return (
    <section className="records-view" aria-label="Secret templates">
      <p className="hint">Your own layouts for secret blocks. “Insert Secret Block” in the editor offers them after the built-in templates.</p>
      <div className="row tools">
        <button className="primary" disabled={editing !== null} onClick={() => setEditing("new")}>
          Add template
        </button>
      </div>
      <Failure text={err} />
      {editing === "new" && <TemplateForm onDone={done} onCancel={() => setEditing(null)} />}
      {list && !list.length && editing !== "new" && <p className="muted">No saved templates.</p>}
      <ul className="rules">
        {list?.map((t, i) => (
          <li key={`${t.id}-${i}`} className="card" aria-label={`Template ${t.name}`}>
            {editing !== "new" && editing?.id === t.id ? (
              <TemplateForm template={t} onDone={done} onCancel={() => setEditing(null)} />
            ) : (
              <div className="row">
                <span aria-hidden="true">{t.icon}</span>
                <span className="grow">
                  <strong>{t.name}</strong>{" "}
                  <small className="muted">{t.fields.length ? t.fields.map((f) => f.label || f.key).join(", ") : "no fields"}</small>
                </span>
                <button disabled={editing !== null} onClick={() => setEditing(t)}>Edit</button>
                <ConfirmButton label="Delete" question={`Delete the template “${t.name}”? Blocks already written with it stay as they are.`} yes="Delete template" onYes={() => void remove(t.id)} />
              </div>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

function TemplateForm({ template, onDone, onCancel }: { template?: SavedTemplate; onDone(): void; onCancel(): void }) {
  const [name, setName] = useState(template?.name ?? "");
  const [icon, setIcon] = useState(template?.icon ?? "🔐");
  const [fields, setFields] = useState<Field[]>(() => (template?.fields.length ? template.fields.map((f) => ({ ...f })) : [blankField()]));
  const [err, setErr] = useState<string | null>(null);
  const set = (i: number, change: Partial<Field>) => setFields((l) => l.map((f, j) => (j === i ? { ...f, ...change } : f)));
  const submit = async () => {
    if (!name.trim()) return setErr("Give the template a name.");
    const kept = fields
      .map((f) => ({ ...f, key: f.key.trim(), label: f.label.trim(), default_value: f.default_value?.trim() ? f.default_value : null }))
      .filter((f) => f.key || f.label);
    // The key is what the block holds; a field named only by its label writes the label.
    const written = kept.map((f) => ({ ...f, key: f.key || f.label }));
    const bad = written.find((f) => f.key.includes(":") || f.key.startsWith("```") || f.key.startsWith("~~~"));
    if (bad) return setErr(`The key “${bad.key}” cannot hold ":" or start a code fence: it would not read back as a field.`);
    const saved: SavedTemplate = {
      id: template?.id ?? crypto.randomUUID(),
      name: name.trim(),
      icon: icon.trim() || "🔐",
      fields: written,
      use_count: template?.use_count ?? 0,
      created_at: template?.created_at ?? new Date().toISOString(),
    };
    try {
      await commands.save_template({ template: saved });
      onDone();
    } catch (e) {
      setErr(errorText(e));
    }
  };
  return (
    <form
      className="record-form"
      aria-label={template ? `Edit template ${template.name}` : "New template"}
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <div className="row">
        <label className="grow">
          Template name
          <input value={name} onChange={(e) => setName(e.target.value)} autoFocus />
        </label>
        <label>
          Icon
          <input value={icon} onChange={(e) => setIcon(e.target.value)} size={3} />
        </label>
      </div>
      {fields.map((f, i) => (
        <div className="row template-field-row" key={i} role="group" aria-label={`Field ${i + 1}`}>
          <input aria-label={`Field ${i + 1} label`} placeholder="Label" value={f.label} onChange={(e) => set(i, { label: e.target.value })} />
          <input aria-label={`Field ${i + 1} key`} placeholder="key (the label when empty)" value={f.key} onChange={(e) => set(i, { key: e.target.value })} />
          <select aria-label={`Field ${i + 1} type`} value={f.field_type} onChange={(e) => set(i, { field_type: e.target.value })}>
            {FIELD_TYPES.map((t) => (
              <option key={t} value={t}>{t}</option>
            ))}
          </select>
          <input aria-label={`Field ${i + 1} default`} placeholder="default value" value={f.default_value ?? ""} onChange={(e) => set(i, { default_value: e.target.value })} />
          <label className="check">
            <input type="checkbox" checked={f.required} onChange={(e) => set(i, { required: e.target.checked })} /> required
          </label>
          <button type="button" aria-label={`Remove field ${i + 1}`} disabled={fields.length === 1} onClick={() => setFields(fields.filter((_, j) => j !== i))}>
            ✕
          </button>
        </div>
      ))}
      <div className="row">
        <button type="button" onClick={() => setFields([...fields, blankField()])}>Add field</button>
      </div>
      <Failure text={err} />
      <div className="row">
        <button type="submit" className="primary">{template ? "Save template" : "Add template"}</button>
        <button type="button" onClick={onCancel}>Cancel</button>
      </div>
    </form>
  );
}
