// Links this device to the account by e-mail: the address, then the six-digit code the service
// sends to it. The gate's Restore screen and Settings → Account & Sync both use it.
import { useRef, useState } from "react";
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

// Six boxes for a six-digit code. Digits typed or pasted fill the boxes in order from the one
// they go into, the cursor following; Backspace in an empty box steps back. `onChange` gets the
// digits so far, six once every box holds one.
export function CodeDigits({ onChange }: { onChange(code: string): void }) {
  const [digits, setDigits] = useState(["", "", "", "", "", ""]);
  const boxes = useRef<(HTMLInputElement | null)[]>([]);
  const show = (next: string[], focus: number) => {
    setDigits(next);
    onChange(next.join(""));
    const box = boxes.current[Math.min(Math.max(focus, 0), 5)];
    box?.focus();
    box?.select();
  };
  const put = (i: number, typed: string) => {
    const only = typed.replace(/\D/g, "");
    // A letter changes nothing; an emptied box is empty.
    if (!only) return show(typed ? digits : digits.map((d, j) => (j === i ? "" : d)), i);
    // A whole code goes in from the first box, wherever it was pasted.
    const from = only.length === 6 ? 0 : i;
    const next = [...digits];
    [...only].slice(0, 6 - from).forEach((d, k) => (next[from + k] = d));
    show(next, from + only.length);
  };
  return (
    <div className="digits">
      {digits.map((d, i) => (
        <input
          key={i}
          ref={(el) => void (boxes.current[i] = el)}
          inputMode="numeric"
          autoComplete={i === 0 ? "one-time-code" : "off"}
          aria-label={`Digit ${i + 1}`}
          value={d}
          onFocus={(e) => e.target.select()}
          onChange={(e) => put(i, typedOver(d, e.target.value))}
          onPaste={(e) => {
            e.preventDefault();
            put(i, e.clipboardData.getData("text"));
          }}
          onKeyDown={(e) => {
            if (e.key === "Backspace" && !d && i > 0) {
              e.preventDefault();
              show(digits.map((x, j) => (j === i - 1 ? "" : x)), i - 1);
            } else if (e.key === "ArrowLeft" && i > 0) boxes.current[i - 1]?.focus();
            else if (e.key === "ArrowRight" && i < 5) boxes.current[i + 1]?.focus();
          }}
        />
      ))}
    </div>
  );
}

// What was typed into a box that held `old`: the old digit is replaced, not kept beside the new one.
function typedOver(old: string, value: string): string {
  if (!old || value.length <= old.length) return value;
  if (value.startsWith(old)) return value.slice(old.length);
  return value.endsWith(old) ? value.slice(0, -old.length) : value;
}
