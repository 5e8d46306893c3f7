// The theme, how long the trash keeps pages, and the way back to the default settings.
import { useState } from "react";
import { commands } from "../../ipc/commands";
import { nameWords } from "../../lib/display";
import { isTheme, THEMES } from "../../lib/rules";
import { useVault } from "../vault";
import { Failure, useAction } from "./acting";
import { NumberSettings, type SectionProps } from "./common";

export function General({ config, save, theme, setTheme }: SectionProps & { theme: string; setTheme(t: string): void }) {
  const v = useVault();
  const reset = useAction();
  const [done, setDone] = useState<string | null>(null);
  // The command writes the record itself: the screen takes it as stored, and saving it again
  // could only bring back what the reset replaced.
  const resetAll = () =>
    void reset.run(async () => {
      setDone(null);
      const reply = await commands.reset_to_defaults<{ message?: string }>();
      const cfg = await v.reloadConfig();
      if (isTheme(cfg.theme)) setTheme(cfg.theme);
      if (typeof cfg.ui_scale === "number") document.documentElement.style.zoom = String(cfg.ui_scale);
      setDone(reply?.message ?? null);
    });
  return (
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
      <NumberSettings keys={["trash_retention_days"]} config={config} save={save} />
      <div className="row tools">
        <button disabled={reset.busy} onClick={resetAll}>
          Reset settings to defaults
        </button>
      </div>
      {done && (
        <p className="muted" role="status" data-testid="reset-done">
          {done}
        </p>
      )}
      <Failure text={reset.error} />
    </>
  );
}
