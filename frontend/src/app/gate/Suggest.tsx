// Suggests a passphrase or a password for a new vault.
import { useState } from "react";
import { commands } from "../../ipc/commands";
import { errorText } from "../../lib/rules";

export function Suggest({ onPick }: { onPick: (p: string) => void }) {
  const [words, setWords] = useState(6);
  const [length, setLength] = useState(20);
  const [err, setErr] = useState<string | null>(null);
  const get = async (kind: "passphrase" | "password") => {
    try {
      const r =
        kind === "passphrase"
          ? await commands.generate_passphrase<any>({
              options: { word_count: words, separator: "-", capitalize: false, include_number: false, word_list: "eff" },
            })
          : await commands.generate_password<any>({
              options: { length, uppercase: true, lowercase: true, numbers: true, special: true, exclude_ambiguous: true },
            });
      onPick(typeof r === "string" ? r : (r?.password ?? r?.passphrase ?? r?.value ?? ""));
      setErr(null);
    } catch (e) {
      setErr(errorText(e));
    }
  };
  return (
    <div className="suggest">
      <button type="button" onClick={() => get("passphrase")}>Suggest passphrase</button>
      <input type="number" min={4} max={10} value={words} aria-label="Words" onChange={(e) => setWords(Math.min(10, Math.max(4, +e.target.value)))} />
      <button type="button" onClick={() => get("password")}>Suggest password</button>
      <input type="number" min={12} max={48} value={length} aria-label="Length" onChange={(e) => setLength(Math.min(48, Math.max(12, +e.target.value)))} />
      {err && <span className="error">{err}</span>}
    </div>
  );
}
