// Links this device to the account by e-mail: the address, then the six-digit code the service
// sends to it. The gate's Restore screen and Settings → Account & Sync both use it.
import { useState } from "react";
import { commands } from "../../ipc/commands";
import { errorText } from "../../lib/rules";
import { SERVER_URL } from "../../lib/service";

export interface LinkedAccount {
  account_token?: string;
  device_id?: string;
  restore_key?: string;
  [k: string]: unknown;
}

export function AccountLink({ onLinked, submitWords = "Verify" }: { onLinked(account: LinkedAccount, email: string): void | Promise<void>; submitWords?: string }) {
  const [email, setEmail] = useState("");
  const [pending, setPending] = useState<{ pending_id?: unknown; email_hint?: unknown; device_id?: string } | null>(null);
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  const sendCode = async () => {
    setBusy(true);
    setFailure(null);
    try {
      setPending(await commands.account_link({ email, serverUrl: SERVER_URL }));
      setCode("");
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const verify = async () => {
    const p = pending ?? {};
    setBusy(true);
    setFailure(null);
    try {
      const account = await commands.account_link_verify<LinkedAccount>({ pendingId: p.pending_id ?? null, code, serverUrl: SERVER_URL, deviceId: p.device_id ?? null });
      // The id whose key the link put in the keychain: this device's id with the account from now on.
      await onLinked({ ...account, device_id: p.device_id ?? account.device_id }, email);
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="account-link stack">
      {!pending ? (
        <form
          className="stack"
          onSubmit={(e) => {
            e.preventDefault();
            if (email.includes("@")) void sendCode();
          }}
        >
          <label>
            E-mail
            <input type="email" autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
          </label>
          <button type="submit" className="primary" disabled={busy || !email.includes("@")}>
            {busy ? "Sending…" : "Send code"}
          </button>
        </form>
      ) : (
        <form
          className="stack"
          onSubmit={(e) => {
            e.preventDefault();
            if (code.length === 6) void verify();
          }}
        >
          <p className="hint">A six-digit code was sent to {String(pending.email_hint ?? email)}.</p>
          <CodeDigits key={String(pending.pending_id)} onChange={setCode} />
          <div className="row">
            <button type="submit" className="primary" disabled={busy || code.length !== 6}>
              {busy ? "Checking…" : submitWords}
            </button>
            <button type="button" className="link" disabled={busy} onClick={() => void sendCode()}>
              Resend code
            </button>
            <button type="button" className="link" disabled={busy} onClick={() => setPending(null)}>
              Another e-mail
            </button>
          </div>
        </form>
      )}
      {failure && (
        <p className="inline-error" role="alert">
          {failure}
        </p>
      )}
    </div>
  );
}

// Six boxes for a six-digit code; a pasted code fills them all. `onChange` gets the digits
// typed so far, six once every box holds one.
export function CodeDigits({ onChange }: { onChange(code: string): void }) {
  const [digits, setDigits] = useState(["", "", "", "", "", ""]);
  const set = (i: number, typed: string) => {
    const only = typed.replace(/\D/g, "");
    const next = only.length === 6 ? only.split("") : digits.map((d, j) => (j === i ? only.slice(-1) : d));
    setDigits(next);
    onChange(next.join(""));
  };
  return (
    <div className="digits">
      {digits.map((d, i) => (
        <input key={i} inputMode="numeric" aria-label={`Digit ${i + 1}`} value={d} onChange={(e) => set(i, e.target.value)} />
      ))}
    </div>
  );
}
