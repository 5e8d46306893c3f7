// Replaces a lost master password with the recovery key.
import { useState } from "react";
import { missingCharacters, MIN_PASSWORD } from "../../lib/rules";
import { useVault } from "../vault";

export function Recover({ onBack }: { onBack: () => void }) {
  const v = useVault();
  const [key, setKey] = useState("");
  const [pw, setPw] = useState("");
  const [again, setAgain] = useState("");
  const ok = key.trim() && pw.length >= MIN_PASSWORD && pw === again;
  return (
    <form
      className="gate-form"
      onSubmit={async (e) => {
        e.preventDefault();
        if (!ok) return;
        const k = key.trim(), p = pw;
        setPw("");
        setAgain("");
        await v.recover(k, p);
      }}
    >
      <h2>Recover with the recovery key</h2>
      <label>
        Recovery key
        <input value={key} onChange={(e) => setKey(e.target.value)} autoFocus />
      </label>
      <label>
        New password
        <input type="password" value={pw} onChange={(e) => setPw(e.target.value)} />
      </label>
      {pw && missingCharacters(pw) && <p className="hint">{missingCharacters(pw)}</p>}
      <label>
        Repeat new password
        <input type="password" value={again} onChange={(e) => setAgain(e.target.value)} />
      </label>
      {again && again !== pw && <p className="hint">Passwords do not match</p>}
      <button type="submit" className="primary" disabled={!ok || v.loading}>Recover</button>
      <button type="button" className="link" onClick={onBack}>Back</button>
      {v.error && <p role="alert" className="error">{v.error}</p>}
    </form>
  );
}
