// The theme, how long the trash keeps pages, and the way back to the default settings.
import { commands } from "../../ipc/commands";
import { nameWords } from "../../lib/display";
import { THEMES } from "../../lib/rules";
import { useVault } from "../vault";
import { NumberSettings, type SectionProps } from "./common";

export function General({ config, save, onError, theme, setTheme }: SectionProps & { theme: string; setTheme(t: string): void }) {
  const v = useVault();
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
      <button onClick={() => commands.reset_to_defaults().then(() => commands.get_vault_config()).then((cfg) => v.saveConfig(cfg as any), onError)}>Reset settings to defaults</button>
    </>
  );
}
