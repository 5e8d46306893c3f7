// A fully encrypted page covered until the user reveals it, with the master password when the
// settings ask for it.
import { useState } from "react";
import { commands } from "../ipc/commands";
import { errorText } from "../lib/rules";

export function EncryptedCover({ title, display, onReveal }: { title: string; display: string; onReveal(): void }) {
  const [asking, setAsking] = useState(false);
  const [pw, setPw] = useState("");
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState<string | null>(null);
  const reveal = async () => {
    if (display !== "require_password") return onReveal();
    if (!asking) return setAsking(true);
    setBusy(true);
    try {
      await commands.verify_password({ password: pw });
      onReveal();
    } catch (e) {
      setErr(errorText(e) || "Incorrect password");
    } finally {
      setPw("");
      setBusy(false);
    }
  };
  return (
    <div className="cover">
      <h3>{title}</h3>
      <p>This page is fully encrypted</p>
      {asking && <input type="password" placeholder="Enter vault password" aria-label="Enter vault password" value={pw} onChange={(e) => setPw(e.target.value)} />}
      <button className="primary" disabled={busy} onClick={() => void reveal()}>
        {busy ? "Verifying..." : "Reveal Content"}
      </button>
      {err && <p className="error">{err}</p>}
    </div>
  );
}
