// Suggests a passphrase or a password for a new vault. The suggestion is shown in clear, with
// Copy, and fills the password fields only when the user takes it: nobody makes a vault under
// a password they have not seen.
import { useState } from "react";
import { commands } from "../../ipc/commands";
import { copySecret } from "../../lib/clipboard";
import { errorText } from "../../lib/rules";

// The clipboard is emptied after this long, as for the recovery key.
const CLEAR_SECONDS = 30;

export function Suggest({ current, onPick }: { current: string; onPick: (p: string) => void }) {
  const [words, setWords] = useState(6);
  const [length, setLength] = useState(20);
  const [err, setErr] = useState<string | null>(null);
  const [shown, setShown] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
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
      setShown(typeof r === "string" ? r : (r?.password ?? r?.passphrase ?? r?.value ?? ""));
      setCopied(false);
      setErr(null);
    } catch (e) {
      setErr(errorText(e));
    }
  };
  // Once taken, the suggestion stays in view only while the password field still holds it.
  const taken = shown !== null && current === shown;
  const pending = shown !== null && current !== shown;
  return (
    <div className="suggest-box">
      <div className="suggest">
        <button type="button" onClick={() => get("passphrase")}>Suggest passphrase</button>
        <label className="inline">
          Words
          <input type="number" min={4} max={10} value={words} onChange={(e) => setWords(Math.min(10, Math.max(4, +e.target.value)))} />
        </label>
        <button type="button" onClick={() => get("password")}>Suggest password</button>
        <label className="inline">
          Characters
          <input type="number" min={12} max={48} value={length} onChange={(e) => setLength(Math.min(48, Math.max(12, +e.target.value)))} />
        </label>
      </div>
      {(pending || taken) && (
        <div className="suggestion" role="group" aria-label="Suggested master password">
          <output className="generated" data-testid="suggestion">{shown}</output>
          <div className="row">
            <button
              type="button"
              onClick={() =>
                copySecret(shown!, CLEAR_SECONDS).then(
                  () => setCopied(true),
                  (e) => setErr(errorText(e)),
                )
              }
            >
              {copied ? "Copied!" : "Copy"}
            </button>
            {pending ? (
              <>
                <button type="button" className="primary" onClick={() => onPick(shown!)}>Use this password</button>
                <button type="button" onClick={() => setShown(null)}>Discard</button>
              </>
            ) : (
              <span className="hint">In use. Keep it somewhere safe before you create the vault.</span>
            )}
          </div>
        </div>
      )}
      {err && <span className="error">{err}</span>}
    </div>
  );
}
