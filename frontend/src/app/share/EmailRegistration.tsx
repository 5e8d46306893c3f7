// The e-mail address that shares can be sent to: the address, then the code the service mailed.
// Once a code is sent the address is the one it went to: "Another e-mail" goes back to typing one.
import { useEffect, useState } from "react";
import { commands } from "../../ipc/commands";
import { shareErrorText } from "../../lib/sharing";
import "./share.css";

type EmailState = [string | null, boolean];

export function emailStateText([email, verified]: EmailState): string {
  if (!email) return "No e-mail address is registered for shares.";
  return verified ? `${email} is verified: shares sent to it wait for you here.` : `${email} is registered and waits for its verification code.`;
}

export function EmailRegistration({ onVerified }: { onVerified?(): void }) {
  const [state, setState] = useState<EmailState | null>(null);
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [stage, setStage] = useState<"idle" | "code_sent" | "verified">("idle");
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState<string | null>(null);

  const read = async () => {
    try {
      const s = await commands.get_email_state<EmailState>();
      setState(s);
      const [stored, verified] = s;
      // A code waits for the stored address: that one is shown, whatever was typed before.
      if (stored) setEmail((x) => (verified ? x || stored : stored));
      setStage(verified ? "verified" : stored ? "code_sent" : "idle");
    } catch (e) {
      setErr(shareErrorText(e));
    }
  };
  useEffect(() => void read(), []);

  const run = async (step: () => Promise<unknown>) => {
    setBusy(true);
    setErr(null);
    try {
      await step();
      await read();
      return true;
    } catch (e) {
      setErr(shareErrorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  };

  const sent = stage === "code_sent";
  return (
    <div className="email-registration">
      {state && (
        <p role="status" aria-label="E-mail state">
          {emailStateText(state)}
        </p>
      )}
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          if (email && !busy) void run(() => commands.register_email({ email })).then((ok) => ok && setCode(""));
        }}
      >
        <label className="grow">
          E-mail address
          <input type="email" value={email} readOnly={sent} onChange={(e) => setEmail(e.target.value)} />
        </label>
        <button type="submit" disabled={busy || !email}>
          {sent ? "Send a new code" : "Send code"}
        </button>
        {sent && (
          <button type="button" className="link" disabled={busy} onClick={() => setStage("idle")}>
            Another e-mail
          </button>
        )}
      </form>
      {sent && state?.[0] && (
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            const to = state[0] as string;
            if (code && !busy) void run(() => commands.verify_email({ email: to, code })).then((ok) => ok && onVerified?.());
          }}
        >
          <label className="grow">
            Verification code
            <input value={code} onChange={(e) => setCode(e.target.value)} inputMode="numeric" autoComplete="one-time-code" />
          </label>
          <button type="submit" disabled={busy || !code}>
            Verify
          </button>
        </form>
      )}
      {err && (
        <p role="alert" className="inline-error">
          {err}
        </p>
      )}
    </div>
  );
}
