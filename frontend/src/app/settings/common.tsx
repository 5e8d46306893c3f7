// The pieces every settings section is made of: a command's reply shown in place, a switch
// saved as it moves, and a row of sub-tabs.
import { useEffect, useState, type ReactNode } from "react";
import { call, type CommandArgs, type CommandName } from "../../ipc/commands";
import { errorText, NUMBER_SETTINGS } from "../../lib/rules";
import { DataView } from "../DataView";

export type OnError = (e: unknown) => void;
// What a section gets: the vault's settings and a save that answers whether it took.
export interface SectionProps {
  config: Record<string, any>;
  save(p: Record<string, unknown>): Promise<boolean>;
  onError: OnError;
}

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
export function Switch({ label, name, checked, onChange }: { label: string; name?: string; checked: boolean; onChange(on: boolean): Promise<boolean> }) {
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

export function SubTabs<T extends string>({ names, current, set, label }: { names: readonly T[]; current: T; set: (t: T) => void; label: string }) {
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

// The number settings named by `keys`, each clamped to its range and saved when left.
export function NumberSettings({ keys, config, save }: { keys: string[] } & Pick<SectionProps, "config" | "save">) {
  const saveNumber = (key: string, min: number, max: number, raw: string) => {
    const n = Math.round(Number(raw));
    if (raw.trim() === "" || !Number.isFinite(n)) return;
    void save({ [key]: Math.min(max, Math.max(min, n)) });
  };
  return (
    <>
      {NUMBER_SETTINGS.filter((s) => keys.includes(s.key)).map((s) => (
        // Keyed by the stored value, so a record written elsewhere (a reset) shows as stored.
        <label key={`${s.key}:${String(config[s.key])}`}>
          {s.label} ({s.unit})
          <input type="number" min={s.min} max={s.max} defaultValue={Number(config[s.key] ?? s.fallback)} onBlur={(e) => saveNumber(s.key, s.min, s.max, e.target.value)} />
        </label>
      ))}
    </>
  );
}
