// Timers, how encrypted pages show, agent approvals, the master password and biometric unlock.
import { useCallback, useEffect, useState } from "react";
import { commands } from "../../ipc/commands";
import { ENCRYPTED_PAGE_DISPLAY } from "../../lib/display";
import { MIN_PASSWORD } from "../../lib/rules";
import { errorText } from "../../lib/rules";
import { NumberSettings, Switch, type OnError, type SectionProps } from "./common";

export function Security({ config: c, save, onError }: SectionProps) {
  return (
    <>
      <NumberSettings keys={["secret_auto_hide_seconds", "clipboard_clear_seconds", "rotation_reminder_days", "auto_lock_minutes", "key_lock_minutes"]} config={c} save={save} />
      <label>
        Encrypted pages
        <select value={String(c.encrypted_page_display ?? "lock_overlay")} onChange={(e) => void save({ encrypted_page_display: e.target.value })}>
          {ENCRYPTED_PAGE_DISPLAY.map(([value, words]) => (
            <option key={value} value={value}>
              {words}
            </option>
          ))}
        </select>
      </label>
      <Switch label="Ask before an agent reads a secret" checked={c.secret_access_mode === "approve"} onChange={(on) => save({ secret_access_mode: on ? "approve" : "auto" })} />
      <ChangePassword onError={onError} />
      <Biometric />
    </>
  );
}

function ChangePassword({ onError }: { onError: OnError }) {
  const [old, setOld] = useState("");
  const [next, setNext] = useState("");
  const [again, setAgain] = useState("");
  const [done, setDone] = useState(false);
  const ok = old && [...next].length >= MIN_PASSWORD && next === again;
  return (
    <form
      className="stack"
      aria-label="Change master password"
      onSubmit={(e) => {
        e.preventDefault();
        if (!ok) return;
        commands.change_master_password({ oldPassword: old, newPassword: next }).then(() => setDone(true), onError).finally(() => {
          setOld("");
          setNext("");
          setAgain("");
        });
      }}
    >
      <h3>Change master password</h3>
      <input type="password" aria-label="Current master password" placeholder="Current master password" value={old} onChange={(e) => setOld(e.target.value)} />
      <input type="password" aria-label="New master password" placeholder="New master password" value={next} onChange={(e) => setNext(e.target.value)} />
      <input type="password" aria-label="Repeat new master password" placeholder="Repeat new master password" value={again} onChange={(e) => setAgain(e.target.value)} />
      {next && again && next !== again && <p className="error">The two passwords do not match.</p>}
      <button type="submit" disabled={!ok}>Change password</button>
      {done && <p className="muted">The master password was changed.</p>}
    </form>
  );
}

// Each mode: its choice in the list, and what it means once on.
const BIOMETRIC_MODES: readonly (readonly [string, string, string])[] = [
  ["primary", "Instead of the password", "the vault unlocks with biometrics instead of the master password"],
  ["reauth", "After a password unlock", "biometrics are asked again after a master-password unlock"],
];

// Whether this machine can verify the user, the vault's mode, and the switch between them; a
// refusal (no verifier, the prompt cancelled) shows in place.
function Biometric() {
  const [available, setAvailable] = useState<boolean | null>(null);
  const [mode, setMode] = useState<string | null>(null);
  const [want, setWant] = useState("primary");
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const read = useCallback(() => {
    void commands.biometric_available<boolean>().then((ok) => setAvailable(ok === true), () => setAvailable(false));
    return commands.biometric_status<string>().then(setMode, (e) => setFailed(errorText(e)));
  }, []);
  useEffect(() => void read(), [read]);
  const run = (p: Promise<unknown>) => {
    setBusy(true);
    setFailed(null);
    p.then(read, (e) => setFailed(errorText(e))).finally(() => setBusy(false));
  };
  const on = mode !== null && mode !== "disabled";
  return (
    <section className="stack" aria-label="Biometric unlock">
      <h3>Biometric unlock</h3>
      {available !== null && <p className="muted">{available ? "Biometric unlock is available on this machine." : "Biometric unlock is not available on this machine."}</p>}
      {mode !== null && (
        <p data-testid="biometric-mode">
          {on ? `On: ${BIOMETRIC_MODES.find(([m]) => m === mode)?.[2] ?? "the vault unlocks with biometrics"}.` : "Off: the vault opens with the master password."}
        </p>
      )}
      <div className="row tools">
        <select aria-label="Biometric mode" value={want} onChange={(e) => setWant(e.target.value)}>
          {BIOMETRIC_MODES.map(([value, words]) => (
            <option key={value} value={value}>
              {words}
            </option>
          ))}
        </select>
        <button disabled={busy} onClick={() => run(commands.biometric_enroll({ mode: want }))}>
          {on ? "Change biometric unlock" : "Turn on biometric unlock"}
        </button>
        {on && (
          <button disabled={busy} onClick={() => run(commands.biometric_disable())}>
            Turn off biometric unlock
          </button>
        )}
      </div>
      {failed && (
        <p className="inline-error" role="status">
          {failed}
        </p>
      )}
    </section>
  );
}
