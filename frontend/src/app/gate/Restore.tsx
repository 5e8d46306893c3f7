// Restores a vault from the account: e-mail, the code sent to it, then the master password or the recovery key.
import { useState } from "react";
import { commands } from "../../ipc/commands";
import { errorText, MIN_PASSWORD } from "../../lib/rules";
import { useVault } from "../vault";

const SERVER_URL = __APP_HOST__;

export function Restore() {
  const v = useVault();
  const [step, setStep] = useState<"email" | "code" | "secret" | "busy" | "done">("email");
  const [email, setEmail] = useState("");
  const [pending, setPending] = useState<any>(null);
  const [digits, setDigits] = useState(["", "", "", "", "", ""]);
  const [useKey, setUseKey] = useState(false);
  const [pw, setPw] = useState("");
  const [key, setKey] = useState("");
  const [np, setNp] = useState("");
  const [np2, setNp2] = useState("");
  const [account, setAccount] = useState<any>(null);
  const [msg, setMsg] = useState("");
  const fail = (e: unknown) => v.setError(errorText(e));

  const sendCode = async () => {
    try {
      setPending(await commands.account_link({ email, serverUrl: SERVER_URL }));
      setStep("code");
    } catch (e) {
      fail(e);
    }
  };
  const verify = async () => {
    try {
      const p = pending ?? {};
      setAccount(await commands.account_link_verify({ pendingId: p.pending_id ?? p.pendingId ?? null, code: digits.join(""), serverUrl: SERVER_URL, deviceId: p.device_id ?? null }));
      setStep("secret");
    } catch (e) {
      fail(e);
    }
  };
  const restore = async () => {
    const a = account ?? {};
    setStep("busy");
    setMsg("Fetching vault from server…");
    try {
      const base = { email, deviceId: a.device_id ?? null, serverUrl: SERVER_URL, vaultDir: v.vaultDir, accountToken: a.account_token ?? null };
      const r = useKey
        ? await commands.restore_with_recovery_key<any>({ ...base, recoveryKey: key, newPassword: np, restoreKey: a.restore_key ?? null })
        : await commands.restore_from_server<any>({ ...base, password: pw });
      setMsg(`Vault restored (v${r?.pulled_version ?? ""}).`);
      setStep("done");
      await v.openRestored();
    } catch (e) {
      setMsg("");
      setStep("secret");
      fail(e);
    } finally {
      setPw("");
      setNp("");
      setNp2("");
    }
  };
  const setDigit = (i: number, value: string) => {
    const only = value.replace(/\D/g, "");
    if (only.length === 6) return setDigits(only.split(""));
    setDigits((d) => d.map((x, j) => (j === i ? only.slice(-1) : x)));
  };

  return (
    <div className="gate-form">
      {step === "email" && (
        <>
          <label>
            E-mail
            <input type="email" value={email} onChange={(e) => setEmail(e.target.value)} />
          </label>
          <button className="primary" disabled={!email.includes("@")} onClick={sendCode}>Send code</button>
        </>
      )}
      {step === "code" && (
        <>
          <div className="digits">
            {digits.map((d, i) => (
              <input key={i} inputMode="numeric" aria-label={`Digit ${i + 1}`} value={d} onChange={(e) => setDigit(i, e.target.value)} />
            ))}
          </div>
          <button className="primary" disabled={digits.join("").length !== 6} onClick={verify}>Verify</button>
          <button className="link" onClick={sendCode}>Resend code</button>
        </>
      )}
      {step === "secret" && (
        <>
          <label className="check">
            <input type="checkbox" checked={useKey} onChange={(e) => setUseKey(e.target.checked)} /> Use the recovery key instead
          </label>
          {!useKey ? (
            <label>
              Master password
              <input type="password" value={pw} onChange={(e) => setPw(e.target.value)} />
            </label>
          ) : (
            <>
              <label>
                Recovery key
                <input value={key} onChange={(e) => setKey(e.target.value)} />
              </label>
              <label>
                New password
                <input type="password" value={np} onChange={(e) => setNp(e.target.value)} />
              </label>
              <label>
                Repeat new password
                <input type="password" value={np2} onChange={(e) => setNp2(e.target.value)} />
              </label>
              {np2 && np2 !== np && <p className="hint">The two passwords differ.</p>}
            </>
          )}
          <button className="primary" disabled={useKey ? !key || np.length < MIN_PASSWORD || np !== np2 : pw.length < 8} onClick={restore}>
            Restore
          </button>
        </>
      )}
      {msg && <p className="note">{msg}</p>}
    </div>
  );
}
