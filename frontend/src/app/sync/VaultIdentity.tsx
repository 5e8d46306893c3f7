// Shown when this vault is not the vault the account's copy belongs to: the two ids, and the way
// to make this vault the account's one (its id taken over, a fresh snapshot of it replacing the
// account's copy) with the master password. Dismissed once for a pair, it stays away for that pair.
import { useState } from "react";
import { commands } from "../../ipc/commands";
import { errorText } from "../../lib/rules";
import { useIdentityProgress } from "./useProgress";

const dismissed = new Set<string>();
export const identityPair = (m: { local: string; remote: string }) => `${m.local}\u0000${m.remote}`;
export const identityDismissed = (m: { local: string; remote: string }) => dismissed.has(identityPair(m));

interface Adopted {
  previous_vault_id: string | null;
  vault_id: string;
  biometric: "moved" | "none" | "off";
  pushed_version: number | null;
  push_error: string | null;
}

export function VaultIdentityDialog({ mismatch, onClose, onAdopted }: { mismatch: { local: string; remote: string }; onClose(): void; onAdopted(): void }) {
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [result, setResult] = useState<Adopted | null>(null);
  const progress = useIdentityProgress();
  const adopt = async () => {
    setBusy(true);
    setFailure(null);
    try {
      setResult(await progress.during(() => commands.sync_v2_adopt_account_vault<Adopted>({ password })));
      onAdopted();
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      setPassword("");
      setBusy(false);
    }
  };
  const close = () => {
    dismissed.add(identityPair(mismatch));
    onClose();
  };
  return (
    <div className="backdrop">
      <div role="dialog" aria-modal="true" aria-labelledby="vid-title" className="dialog vault-identity">
        <h2 id="vid-title">This vault is not the account's vault</h2>
        <dl className="data">
          <div className="row">
            <dt>This vault</dt>
            <dd>
              <code>{mismatch.local}</code>
            </dd>
          </div>
          <div className="row">
            <dt>The account's vault</dt>
            <dd>
              <code>{mismatch.remote}</code>
            </dd>
          </div>
        </dl>
        {!result ? (
          <>
            <p>
              Sync stops until the two are the same vault. To make this vault the account's vault, it takes over the account's vault id and a fresh copy of this vault replaces what the account holds; other devices then receive this
              vault's pages.
            </p>
            <form
              className="stack"
              onSubmit={(e) => {
                e.preventDefault();
                if (password) void adopt();
              }}
            >
              <label>
                Master password
                <input type="password" value={password} disabled={busy} onChange={(e) => setPassword(e.target.value)} />
              </label>
              <div className="row">
                <button type="submit" className="danger" disabled={busy || !password}>
                  {busy ? "Working…" : "Make this the account's vault"}
                </button>
                <button type="button" disabled={busy} onClick={close}>
                  Not now
                </button>
              </div>
            </form>
          </>
        ) : (
          <>
            <p role="status">
              This vault now carries the account's vault id.{" "}
              {result.pushed_version !== null ? `The account holds it as version ${result.pushed_version}.` : `Its copy was not sent: ${result.push_error}. Sync again to send it.`}
              {result.biometric === "off" && " Biometric unlock was switched off; turn it on again in Settings → Security."}
            </p>
            <button onClick={onClose}>Close</button>
          </>
        )}
        {progress.stages.length > 0 && (
          <ol className="stages" aria-label="Progress">
            {progress.stages.map((s, i) => (
              <li key={i}>{s}</li>
            ))}
          </ol>
        )}
        {failure && (
          <p className="inline-error" role="alert">
            {failure}
          </p>
        )}
      </div>
    </div>
  );
}
