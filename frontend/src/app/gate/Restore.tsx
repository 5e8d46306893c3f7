// Restores a vault from the account: e-mail, the code sent to it, then the master password or the recovery key.
import { useState } from "react";
import { commands } from "../../ipc/commands";
import { errorText, MIN_PASSWORD } from "../../lib/rules";
import { SERVER_URL } from "../../lib/service";
import { AccountLink, type LinkedAccount } from "../sync/AccountLink";
import { useVault } from "../vault";

export function Restore() {
  const v = useVault();
  const [step, setStep] = useState<"link" | "secret" | "busy" | "done">("link");
  const [email, setEmail] = useState("");
  const [useKey, setUseKey] = useState(false);
  const [pw, setPw] = useState("");
  const [key, setKey] = useState("");
  const [np, setNp] = useState("");
  const [np2, setNp2] = useState("");
  const [account, setAccount] = useState<LinkedAccount | null>(null);
  const [msg, setMsg] = useState("");
  const fail = (e: unknown) => v.setError(errorText(e));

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
  return (
    <div className="gate-form">
      {step === "link" && (
        <AccountLink
          onLinked={(a, mail) => {
            setAccount(a);
            setEmail(mail);
            setStep("secret");
          }}
        />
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
