// The automation rules: each with its switch, edited in place, added and deleted.
import { useCallback, useEffect, useState } from "react";
import { commands } from "../../ipc/commands";
import { describeRule, ruleDefaults, RULE_KINDS, wholeCount, type AutomationRule, type RuleType } from "../../lib/records";
import { errorText } from "../../lib/rules";
import { ConfirmButton, Failure } from "./acting";

export function AutomationRules() {
  const [rules, setRules] = useState<AutomationRule[] | null>(null);
  const [err, setErr] = useState<string | null>(null);
  const [editing, setEditing] = useState<AutomationRule | "new" | null>(null);
  const load = useCallback(
    () =>
      commands.get_automation_rules<AutomationRule[]>().then(
        (l) => (setRules(l ?? []), setErr(null)),
        (e) => setErr(errorText(e)),
      ),
    [],
  );
  useEffect(() => void load(), [load]);
  const act = async (p: Promise<unknown>) => {
    setErr(null);
    try {
      await p;
    } catch (e) {
      setErr(errorText(e));
    }
    await load();
  };
  return (
    <section className="records-view" aria-label="Automation rules">
      <div className="row tools">
        <button className="primary" disabled={editing !== null} onClick={() => setEditing("new")}>
          Add rule
        </button>
      </div>
      <Failure text={err} />
      {editing === "new" && <RuleForm onDone={() => (setEditing(null), void load())} onCancel={() => setEditing(null)} />}
      {rules && !rules.length && editing !== "new" && <p className="muted">No automation rules.</p>}
      <ul className="rules">
        {rules?.map((r, i) => (
          <li key={`${r.id}-${i}`} aria-label={`Rule ${r.name}`} className="card">
            {editing !== "new" && editing?.id === r.id ? (
              <RuleForm rule={r} onDone={() => (setEditing(null), void load())} onCancel={() => setEditing(null)} />
            ) : (
              <div className="row">
                <label className="check switch grow">
                  <input type="checkbox" role="switch" aria-label={`${r.name} on`} checked={r.enabled} onChange={() => void act(commands.toggle_automation_rule({ ruleId: r.id }))} />{" "}
                  <span>
                    <strong>{r.name}</strong> <small className="muted">{describeRule(r.rule_type)}</small>
                  </span>
                </label>
                <button disabled={editing !== null} onClick={() => setEditing(r)}>Edit</button>
                <ConfirmButton label="Delete" question={`Delete the rule “${r.name}”?`} yes="Delete rule" onYes={() => void act(commands.delete_automation_rule({ ruleId: r.id }))} />
              </div>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

// A rule's name, kind and the kind's numbers; a rule being edited keeps its id, switch and date.
function RuleForm({ rule, onDone, onCancel }: { rule?: AutomationRule; onDone(): void; onCancel(): void }) {
  const [name, setName] = useState(rule?.name ?? "");
  const [kind, setKind] = useState<RuleType>(rule?.rule_type ?? ruleDefaults("auto_tag_domain"));
  const [numbers, setNumbers] = useState<Record<string, string>>(() => {
    const k = rule?.rule_type as Record<string, unknown> | undefined;
    const out: Record<string, string> = {};
    for (const f of ["days", "interval_days", "min_uses"]) if (typeof k?.[f] === "number") out[f] = String(k[f]);
    return out;
  });
  const [filter, setFilter] = useState(rule?.rule_type.type === "password_rotation" ? rule.rule_type.credential_filter.join(", ") : "");
  const [err, setErr] = useState<string | null>(null);
  const num = (f: "days" | "interval_days" | "min_uses", label: string) => (
    <label>
      {label}
      <input inputMode="numeric" aria-label={label} value={numbers[f] ?? String((ruleDefaults(kind.type) as any)[f])} onChange={(e) => setNumbers({ ...numbers, [f]: e.target.value })} />
    </label>
  );
  const built = (): RuleType | string => {
    const count = (f: string, label: string) => {
      const n = wholeCount(numbers[f] ?? String((ruleDefaults(kind.type) as any)[f]));
      return n === null ? `${label} must be a whole number from 0 to 4294967295.` : n;
    };
    switch (kind.type) {
      case "auto_tag_domain":
        return kind;
      case "auto_folder":
        if (!kind.target_folder.trim()) return "Name the folder the pages go to.";
        return { type: "auto_folder", source: kind.source, target_folder: kind.target_folder.trim() };
      case "auto_archive": {
        const d = count("days", "Days");
        return typeof d === "string" ? d : { type: "auto_archive", days: d };
      }
      case "password_rotation": {
        const d = count("interval_days", "Rotate every");
        const list = filter.split(",").map((s) => s.trim()).filter(Boolean);
        return typeof d === "string" ? d : { type: "password_rotation", interval_days: d, credential_filter: list };
      }
      case "auto_pin": {
        const d = count("min_uses", "Uses");
        return typeof d === "string" ? d : { type: "auto_pin", min_uses: d };
      }
    }
  };
  const submit = async () => {
    const t = built();
    if (typeof t === "string") return setErr(t);
    if (!name.trim()) return setErr("Give the rule a name.");
    const saved: AutomationRule = {
      id: rule?.id ?? crypto.randomUUID(),
      name: name.trim(),
      enabled: rule?.enabled ?? true,
      rule_type: t,
      created_at: rule?.created_at ?? new Date().toISOString(),
    };
    try {
      await commands.save_automation_rule({ rule: saved });
      onDone();
    } catch (e) {
      setErr(errorText(e));
    }
  };
  return (
    <form
      className="record-form"
      aria-label={rule ? `Edit rule ${rule.name}` : "New rule"}
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <label>
        Rule name
        <input value={name} onChange={(e) => setName(e.target.value)} autoFocus />
      </label>
      <label>
        Kind
        <select value={kind.type} onChange={(e) => setKind(ruleDefaults(e.target.value as RuleType["type"]))}>
          {RULE_KINDS.map((k) => (
            <option key={k.type} value={k.type}>{k.name}</option>
          ))}
        </select>
      </label>
      {kind.type === "auto_folder" && (
        <div className="row">
          <label className="grow">
            Pages matching
            <input value={kind.source} onChange={(e) => setKind({ ...kind, source: e.target.value })} placeholder="a tag, a site or a title" />
          </label>
          <label className="grow">
            Into folder
            <input value={kind.target_folder} onChange={(e) => setKind({ ...kind, target_folder: e.target.value })} />
          </label>
        </div>
      )}
      {kind.type === "auto_archive" && num("days", "Days unchanged")}
      {kind.type === "password_rotation" && (
        <div className="row">
          {num("interval_days", "Rotate every (days)")}
          <label className="grow">
            Only these credentials (comma-separated; empty: all)
            <input value={filter} onChange={(e) => setFilter(e.target.value)} />
          </label>
        </div>
      )}
      {kind.type === "auto_pin" && num("min_uses", "Uses before pinning")}
      <Failure text={err} />
      <div className="row">
        <button type="submit" className="primary">{rule ? "Save rule" : "Add rule"}</button>
        <button type="button" onClick={onCancel}>Cancel</button>
      </div>
    </form>
  );
}
