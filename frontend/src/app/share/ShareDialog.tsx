// Sharing a page or one secret block: under a password, or as a link whose fragment carries the
// access code; expiry, burn after reading and a recipient; then the link to hand on.
import { useState } from "react";
import { commands } from "../../ipc/commands";
import { copySecret } from "../../lib/clipboard";
import { accessCodeOf, sharePasswordShort, shareErrorText } from "../../lib/sharing";
import "./share.css";

export interface ShareTarget {
  path: string;
  title: string;
  secretLabel?: string;
}
interface Upload {
  id: string;
  url: string;
}

export function ShareDialog({ target, clipboardSeconds, onClose }: { target: ShareTarget; clipboardSeconds: number; onClose(): void }) {
  const [mode, setMode] = useState<"password" | "link">("password");
  const [password, setPassword] = useState("");
  const [hours, setHours] = useState("24");
  const [burn, setBurn] = useState(false);
  const [recipient, setRecipient] = useState("");
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState<string | null>(null);
  const [result, setResult] = useState<{ url: string; code: string | null } | null>(null);
  const [copied, setCopied] = useState(false);

  const secret = target.secretLabel !== undefined;
  const h = Number(hours);
  const hoursBad = !/^\d+$/.test(hours.trim()) || h > 4294967295;
  const short = mode === "password" ? sharePasswordShort(password) : null;

  const create = async () => {
    setBusy(true);
    setErr(null);
    try {
      const base = { path: target.path, expiresHours: h, burnAfterReading: burn };
      const email = recipient.trim() === "" ? null : recipient.trim();
      let r: Upload;
      if (mode === "password")
        r = secret
          ? await commands.create_secret_share<Upload>({ ...base, secretLabel: target.secretLabel, password, recipientEmail: email })
          : await commands.create_page_share<Upload>({ ...base, password, recipientEmail: email });
      else
        r = secret
          ? await commands.create_passwordless_secret_share<Upload>({ ...base, secretLabel: target.secretLabel })
          : await commands.create_passwordless_page_share<Upload>(base);
      setPassword("");
      setResult({ url: r.url, code: mode === "link" ? accessCodeOf(r.url) : null });
    } catch (e) {
      setErr(shareErrorText(e));
    } finally {
      setBusy(false);
    }
  };
  const copy = async () => {
    if (!result) return;
    try {
      // A password-less link opens the share by itself: it leaves the clipboard like a secret.
      await copySecret(result.url, clipboardSeconds);
      setCopied(true);
    } catch (e) {
      setErr(shareErrorText(e));
    }
  };

  const what = secret ? `secret “${target.secretLabel}”` : `page “${target.title}”`;
  return (
    <div className="backdrop" onKeyDown={(e) => e.key === "Escape" && !busy && onClose()}>
      <div role="dialog" aria-modal="true" aria-labelledby="share-title" className="dialog share">
        <h2 id="share-title">Share {what}</h2>
        {!result ? (
          <form
            onSubmit={(e) => {
              e.preventDefault();
              if (!busy && !short && !hoursBad) void create();
            }}
          >
            <fieldset disabled={busy}>
              <label className="check">
                <input type="radio" name="share-mode" checked={mode === "password"} onChange={() => setMode("password")} /> With a password
              </label>
              <label className="check">
                <input type="radio" name="share-mode" checked={mode === "link"} onChange={() => setMode("link")} /> As a link that opens without a password
              </label>
              {mode === "password" ? (
                <>
                  <label>
                    Share password
                    <input type="password" autoFocus value={password} onChange={(e) => setPassword(e.target.value)} autoComplete="new-password" />
                  </label>
                  {password !== "" && short && <small className="muted">{short}</small>}
                  <label>
                    Recipient e-mail (optional)
                    <input type="email" value={recipient} onChange={(e) => setRecipient(e.target.value)} placeholder="waits for them when they check for shares" />
                  </label>
                </>
              ) : (
                <p className="muted">The link carries a random access code; whoever has the link can open the share.</p>
              )}
              <label>
                Expires after (hours, 0 for never)
                <input inputMode="numeric" value={hours} onChange={(e) => setHours(e.target.value)} aria-invalid={hoursBad} />
              </label>
              <label className="check">
                <input type="checkbox" checked={burn} onChange={(e) => setBurn(e.target.checked)} /> Burn after reading
              </label>
            </fieldset>
            {err && (
              <p role="alert" className="inline-error">
                {err}
              </p>
            )}
            <div className="row">
              <button type="button" onClick={onClose} disabled={busy}>
                Cancel
              </button>
              <button type="submit" className="primary" disabled={busy || !!short || hoursBad}>
                {busy ? "Sealing and uploading…" : "Create share"}
              </button>
            </div>
          </form>
        ) : (
          <section aria-label="Share created" className="share-result">
            <label>
              Share link
              <input className="share-link" readOnly value={result.url} onFocus={(e) => e.target.select()} />
            </label>
            {result.code ? (
              <>
                <p>Whoever has this link can open the share: the access code after “#” opens it, and it is shown only now.</p>
                <div>
                  Access code <div className="access-code" data-testid="access-code">{result.code}</div>
                </div>
              </>
            ) : (
              <p>The link alone does not open the share: give its password by another way.</p>
            )}
            {burn && <p className="muted">The share is gone once it has been read.</p>}
            {err && (
              <p role="alert" className="inline-error">
                {err}
              </p>
            )}
            <div className="row">
              <button onClick={() => void copy()}>{copied ? "Copied!" : "Copy"}</button>
              <button className="primary" onClick={onClose}>
                Done
              </button>
            </div>
          </section>
        )}
      </div>
    </div>
  );
}
