// The generator panel: one tab per kind, the strength check, bulk generation and the history of
// generated passwords (shown passwords are kept as the dialog keeps them).
import { useEffect, useState } from "react";
import { dialog } from "../ipc/builtins";
import { call, commands } from "../ipc/commands";
import { copySecret } from "../lib/clipboard";
import { DEFAULT_OPTIONS, GENERATOR_TABS, generatedText, generatorRequest, type GeneratorOptions, type GeneratorTab } from "../lib/generator";
import { errorText } from "../lib/rules";
import { MEMORABLE_STYLES, WORD_LISTS } from "../lib/display";
import { HistoryTab, passwordHistory } from "./Generator";
import { StrengthBars, type Strength } from "./StrengthBars";

export function GeneratorPanel({ clipboardSeconds, onError, onClose }: { clipboardSeconds: number; onError(e: unknown): void; onClose(): void }) {
  const [tab, setTab] = useState<GeneratorTab | "History">("Password");
  const [o, setO] = useState<GeneratorOptions>(DEFAULT_OPTIONS);
  const [value, setValue] = useState("");
  const [copied, setCopied] = useState(false);
  const [count, setCount] = useState(10);
  const [bulk, setBulk] = useState<string[]>([]);
  const [probe, setProbe] = useState("");
  const [strength, setStrength] = useState<Strength | null>(null);
  const set = (p: Partial<GeneratorOptions>) => setO((x) => ({ ...x, ...p }));
  const req = tab === "History" ? null : generatorRequest(tab, o);

  const generate = async () => {
    if (!req) return;
    try {
      setValue(generatedText(await call(req.cmd, req.options ? { options: req.options } : {})));
      setCopied(false);
    } catch (e) {
      onError(e);
    }
  };
  // A password kept on screen for 700 ms goes into the history.
  useEffect(() => {
    if (tab !== "Password" || !value) return;
    const t = setTimeout(() => void passwordHistory.record(value).catch(() => undefined), 700);
    return () => clearTimeout(t);
  }, [tab, value]);
  useEffect(() => {
    setBulk([]);
    void generate();
  }, [tab]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (tab !== "Strength" || !probe) return setStrength(null);
    const t = setTimeout(() => commands.check_password_strength<Strength>({ password: probe }).then(setStrength, onError), 200);
    return () => clearTimeout(t);
  }, [tab, probe, onError]);

  const num = (label: string, v: number, on: (n: number) => void, min: number, max: number) => (
    <label>
      {label}
      <input type="number" min={min} max={max} value={v} onChange={(e) => on(Number(e.target.value))} />
    </label>
  );
  const check = (label: string, v: boolean, on: (b: boolean) => void) => (
    <label className="check">
      <input type="checkbox" checked={v} onChange={(e) => on(e.target.checked)} /> {label}
    </label>
  );

  const exportBulk = async () => {
    try {
      const filePath = await dialog.save("Export generated values", "generated.txt");
      if (!filePath) return;
      const format = filePath.endsWith(".csv") ? "csv" : filePath.endsWith(".json") ? "json" : "txt";
      await commands.export_generated({ values: bulk, filePath, format });
    } catch (e) {
      onError(e);
    }
  };

  return (
    <section aria-label="Generator" className="generator">
      <div className="row panel-head">
        <h2 className="grow">Generator</h2>
        <button onClick={onClose} aria-label="Close generator" title="Close (Esc)">
          ✕ Close
        </button>
      </div>
      <div role="tablist" className="tabs">
        {[...GENERATOR_TABS, "History" as const].map((t) => (
          <button key={t} role="tab" aria-selected={tab === t} onClick={() => setTab(t)}>
            {t}
          </button>
        ))}
      </div>
      <div className="row tools">
        {tab === "Password" && (
          <>
            {num("Length", o.length, (length) => set({ length }), 4, 128)}
            {check("A-Z", o.uppercase, (uppercase) => set({ uppercase }))}
            {check("a-z", o.lowercase, (lowercase) => set({ lowercase }))}
            {check("0-9", o.numbers, (numbers) => set({ numbers }))}
            {check("Symbols", o.special, (special) => set({ special }))}
            {check("No look-alike characters", o.excludeAmbiguous, (excludeAmbiguous) => set({ excludeAmbiguous }))}
          </>
        )}
        {tab === "Passphrase" && (
          <>
            {num("Words", o.words, (words) => set({ words }), 3, 20)}
            <label>
              Separator
              <input value={o.separator} maxLength={3} onChange={(e) => set({ separator: e.target.value })} />
            </label>
            {check("Capitalize", o.capitalize, (capitalize) => set({ capitalize }))}
            {check("Add a number", o.includeNumber, (includeNumber) => set({ includeNumber }))}
            <label>
              Word list
              <select value={o.wordList} onChange={(e) => set({ wordList: e.target.value as "eff" | "bip39" })}>
                {WORD_LISTS.map(([value, words]) => (
                  <option key={value} value={value}>
                    {words}
                  </option>
                ))}
              </select>
            </label>
          </>
        )}
        {tab === "Memorable" && (
          <>
            <label>
              Style
              <select value={o.style} onChange={(e) => set({ style: e.target.value as "pronounceable" | "pattern" })}>
                {MEMORABLE_STYLES.map(([value, words]) => (
                  <option key={value} value={value}>
                    {words}
                  </option>
                ))}
              </select>
            </label>
            {num("Syllables", o.syllables, (syllables) => set({ syllables }), 2, 10)}
          </>
        )}
        {tab === "PIN" && num("Digits", o.pinLength, (pinLength) => set({ pinLength }), 4, 12)}
      </div>
      {req && (
        <>
          <div className="row">
            <output className="generated grow" data-testid="generated">
              {value}
            </output>
            <button onClick={() => void generate()}>Generate</button>
            <button
              disabled={!value}
              onClick={() =>
                copySecret(value, clipboardSeconds).then(
                  () => {
                    if (tab === "Password") void passwordHistory.markUsed(value).catch(() => undefined);
                    setCopied(true);
                    setTimeout(() => setCopied(false), 1500);
                  },
                  (e) => onError(errorText(e)),
                )
              }
            >
              {copied ? "Copied!" : "Copy"}
            </button>
          </div>
          <div className="row">
            {num("How many", count, setCount, 1, 1000)}
            <button
              onClick={() =>
                commands.generate_bulk<string[]>({ genType: req.genType, optionsJson: JSON.stringify(req.options ?? {}), count: Math.min(1000, Math.max(1, Math.round(count) || 1)) }).then(
                  setBulk,
                  onError,
                )
              }
            >
              Generate {count}
            </button>
            {bulk.length > 0 && <button onClick={() => void exportBulk()}>Export…</button>}
          </div>
          {bulk.length > 0 && (
            <ol className="bulk" aria-label="Generated values">
              {bulk.map((b, i) => (
                <li key={i}>{b}</li>
              ))}
            </ol>
          )}
        </>
      )}
      {tab === "History" && <HistoryTab clipboardSeconds={clipboardSeconds} />}
      {tab === "Strength" && (
        <>
          <label>
            Password to check
            <input type="password" value={probe} onChange={(e) => setProbe(e.target.value)} />
          </label>
          {strength && <StrengthBars s={strength} caption="small" data-testid="strength" />}
        </>
      )}
    </section>
  );
}
