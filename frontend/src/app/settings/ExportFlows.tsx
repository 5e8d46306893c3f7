// The two exports. Both write decrypted secrets out of the vault, so each says so before the
// save dialog; the whole-vault archive is encrypted unless the user confirms it should not be.
import { useEffect, useState, type FormEvent } from "react";
import { dialog } from "../../ipc/builtins";
import { commands } from "../../ipc/commands";
import { errorText } from "../../lib/rules";
import { counted } from "../../lib/transfer";
import { StrengthBars, type Strength } from "../StrengthBars";
import { Failure, FlowFrame, SubmitRow } from "./flowParts";

interface Exported {
  pages_exported: number;
  secrets_exported: number;
  file_path: string;
}

// The gate's estimate of a password, asked for once typing pauses.
function useStrength(password: string): Strength | null {
  const [strength, setStrength] = useState<Strength | null>(null);
  useEffect(() => {
    if (!password) return setStrength(null);
    let live = true;
    const t = setTimeout(() => {
      commands.check_password_strength<Strength>({ password }).then(
        (s) => live && setStrength(s),
        () => live && setStrength(null),
      );
    }, 200);
    return () => {
      live = false;
      clearTimeout(t);
    };
  }, [password]);
  return strength;
}

function PasswordField({ label, value, set }: { label: string; value: string; set(v: string): void }) {
  const strength = useStrength(value);
  return (
    <>
      <label>
        {label}
        <input type="password" autoComplete="new-password" value={value} onChange={(e) => set(e.target.value)} />
      </label>
      {value && strength && <StrengthBars s={strength} caption="small" aria-label={`${label} strength`} />}
    </>
  );
}

function Written({ r, what }: { r: Exported; what: string }) {
  return (
    <div className="notice stack" role="status">
      <p className="written">
        Wrote {what} to <code>{r.file_path}</code>.
      </p>
    </div>
  );
}

export function ExportVault({ onClose }: { onClose(): void }) {
  const [password, setPassword] = useState("");
  const [again, setAgain] = useState("");
  // "plain": the user left the password empty and is asked to confirm an unencrypted archive.
  const [step, setStep] = useState<"form" | "plain">("form");
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const [done, setDone] = useState<{ r: Exported; encrypted: boolean } | null>(null);
  const mismatch = again !== "" && password !== again;
  const ready = password ? password === again : again === "";

  const save = async (pw: string | null) => {
    setFailed(null);
    setBusy(true);
    try {
      const filePath = await dialog.save("Export the whole vault", "vault.zip");
      if (!filePath) return;
      const r = await commands.export_vault_complete<Exported>({ filePath, password: pw });
      setDone({ r, encrypted: pw !== null });
      setPassword("");
      setAgain("");
    } catch (e) {
      setFailed(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!ready || busy) return;
    if (password) void save(password);
    else setStep("plain");
  };

  if (done)
    return (
      <FlowFrame title="Export vault">
        <Written r={done.r} what={`${counted(done.r.pages_exported, "page")} and ${counted(done.r.secrets_exported, "secret")}`} />
        <p className="hint">{done.encrypted ? "Every entry of the archive is encrypted with the password you gave (AES-256)." : "The archive is not encrypted: keep it where only you can read it."}</p>
        <div className="row">
          <button onClick={onClose}>Done</button>
        </div>
      </FlowFrame>
    );
  if (step === "plain")
    return (
      <FlowFrame title="Export vault">
        <div className="notice warn stack" role="alert" aria-label="Unencrypted export">
          <strong>This archive will not be encrypted.</strong>
          <p>It will hold every page and every secret of the vault decrypted, in plain text. Anyone who gets the file can read all of it.</p>
        </div>
        <Failure text={failed} />
        <div className="row">
          <button className="danger" disabled={busy} onClick={() => void save(null)}>
            Export without a password
          </button>
          <button disabled={busy} onClick={() => setStep("form")}>
            Back
          </button>
        </div>
      </FlowFrame>
    );
  return (
    <FlowFrame title="Export vault">
      <form className="stack" aria-label="Export vault" onSubmit={submit}>
        <p className="hint">Every page and secret goes into one zip archive, encrypted with this password (AES-256). You will need it to import the archive again.</p>
        <PasswordField label="Archive password" value={password} set={setPassword} />
        <PasswordField label="Repeat archive password" value={again} set={setAgain} />
        {mismatch && <p className="inline-error">The two passwords do not match.</p>}
        <Failure text={failed} />
        <SubmitRow label={password ? "Choose where to save…" : "Continue without a password…"} disabled={!ready || busy} onCancel={onClose} />
      </form>
    </FlowFrame>
  );
}

const FORMATS = [
  ["csv", "CSV (a spreadsheet)"],
  ["json", "JSON (a list of records)"],
] as const;

export function ExportSecrets({ onClose }: { onClose(): void }) {
  const [format, setFormat] = useState<"csv" | "json">("csv");
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const [done, setDone] = useState<Exported | null>(null);

  const save = async () => {
    setFailed(null);
    setBusy(true);
    try {
      const filePath = await dialog.save("Export secrets", `secrets.${format}`);
      if (!filePath) return;
      setDone(await commands.export_secrets_only<Exported>({ filePath, format }));
    } catch (e) {
      setFailed(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  if (done)
    return (
      <FlowFrame title="Export secrets">
        <Written r={done} what={counted(done.secrets_exported, "secret")} />
        <div className="row">
          <button onClick={onClose}>Done</button>
        </div>
      </FlowFrame>
    );
  return (
    <FlowFrame title="Export secrets">
      <fieldset className="stack plain">
        <legend>File format</legend>
        {FORMATS.map(([value, words]) => (
          <label key={value} className="check">
            <input type="radio" name="secrets-format" value={value} checked={format === value} onChange={() => setFormat(value)} /> {words}
          </label>
        ))}
      </fieldset>
      <div className="notice warn" role="note">
        The file will hold every secret of the vault decrypted, in plain text. Anyone who gets the file can read them.
      </div>
      <Failure text={failed} />
      <div className="row">
        <button className="primary" disabled={busy} onClick={() => void save()}>
          Choose where to save…
        </button>
        <button onClick={onClose}>Cancel</button>
      </div>
    </FlowFrame>
  );
}
