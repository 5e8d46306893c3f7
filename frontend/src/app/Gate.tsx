// The vault gate: unlock, create, recover or restore a vault, and unlock the interface again.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import darkLogo from "../assets/logo-dark-splash.png";
import lightLogo from "../assets/logo-light-splash.png";
import { commands } from "../ipc/commands";
import { app, dialog } from "../ipc/builtins";
import { errorText, missingCharacters, MIN_PASSWORD } from "../lib/rules";
import { storedVaultDir, storeVaultDir } from "../lib/storage";
import { asMode, biometricAutoStart, MAX_BIOMETRIC_FAILURES, type BiometricMode } from "../lib/biometric";
import { useVault } from "./vault";

type Tab = "unlock" | "create" | "restore";
type Kind = "vault" | "empty" | "damaged" | "not_empty" | null;

interface Strength {
  score: number;
  label: string;
  crack_time_display: string;
}

export function Gate({ light }: { light: boolean }) {
  const v = useVault();
  const overOpen = v.isUnlocked && v.isUILocked;
  const [tab, setTab] = useState<Tab>("unlock");
  const picked = useRef(false);
  // A folder typed or chosen is the user's: neither the opening default nor a late suggestion replaces it.
  const edited = useRef(false);
  const [kind, setKind] = useState<Kind>(null);
  const [anyway, setAnyway] = useState(false);
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [strength, setStrength] = useState<Strength | null>(null);
  const [forgot, setForgot] = useState(false);
  const [version, setVersion] = useState("");

  useEffect(() => {
    app.getVersion().then(setVersion, () => setVersion(""));
    // The field can be typed in before this runs, after the first paint.
    if (v.vaultDir || edited.current) return;
    const stored = storedVaultDir();
    if (stored) return v.setVaultDir(stored);
    v.setVaultDir("~/Nuvrel");
    commands.suggest_default_vault_dir<string>().then((d) => edited.current || v.setVaultDir(d), () => {});
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!v.vaultDir.trim() || overOpen) return;
    let live = true;
    commands.inspect_vault_dir<Kind>({ path: v.vaultDir }).then(
      (k) => {
        if (!live) return;
        setKind(k);
        if (!picked.current) setTab(k === "vault" ? "unlock" : "create");
      },
      () => live && setKind(null),
    );
    return () => {
      live = false;
    };
  }, [v.vaultDir, overOpen]);

  useEffect(() => {
    if (tab !== "create" || !password) return setStrength(null);
    const t = setTimeout(() => {
      commands.check_password_strength<Strength>({ password }).then(setStrength, () => setStrength(null));
    }, 200);
    return () => clearTimeout(t);
  }, [password, tab]);

  const pick = (t: Tab) => {
    picked.current = true;
    setTab(t);
    v.setError(null);
  };
  const setFolder = (d: string) => {
    edited.current = true;
    v.setVaultDir(d);
  };
  const chooseFolder = async () => {
    try {
      const d = await dialog.openFolder("Choose the vault folder");
      if (d) {
        setFolder(d);
        storeVaultDir(d);
      }
    } catch (e) {
      v.setError(errorText(e));
    }
  };
  const empty = () => {
    setPassword("");
    setConfirm("");
  };

  const missing = missingCharacters(password);
  const mismatch = confirm !== "" && confirm !== password;
  const canCreate =
    !missing && password === confirm && kind !== "vault" && kind !== "damaged" && (kind !== "not_empty" || anyway);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (v.loading) return;
    const pw = password;
    if (tab === "unlock" || overOpen) {
      if (!pw) return;
      empty();
      await v.unlock(pw);
    } else if (tab === "create") {
      if (!canCreate) return;
      empty();
      await v.create(pw);
    }
  };

  const logo = <img className="gate-logo" width={72} height={72} alt="Nuvrel" src={light ? lightLogo : darkLogo} />;
  const footer = <p className="gate-version" data-testid="version">{version && `v${version} (${__BUILD_COMMIT__}*) · ${__BUILD_DATE__}`}</p>;

  if (forgot && !overOpen)
    return (
      <main className="gate">
        {logo}
        <Recover onBack={() => setForgot(false)} />
        {footer}
      </main>
    );

  return (
    <main className="gate" aria-label="Vault gate">
      {logo}
      <h1>Nuvrel</h1>
      {overOpen ? (
        <p className="gate-note">{v.lockReason === "auto" ? "Locked after inactivity." : "The vault is locked."}</p>
      ) : (
        <>
          <div className="row">
            <label className="grow">
              Vault folder
              <input value={v.vaultDir} onChange={(e) => setFolder(e.target.value)} aria-label="Vault folder" />
            </label>
            <button type="button" onClick={chooseFolder} aria-label="Choose folder">
              📁
            </button>
          </div>
          <div role="tablist" className="tabs">
            {(["unlock", "create", "restore"] as Tab[]).map((t) => (
              <button key={t} role="tab" type="button" aria-selected={tab === t} onClick={() => pick(t)}>
                {t === "unlock" ? "Unlock" : t === "create" ? "Create vault" : "Restore from account"}
              </button>
            ))}
          </div>
          <FolderNote tab={tab} kind={kind} anyway={anyway} setAnyway={setAnyway} />
        </>
      )}
      {tab === "restore" && !overOpen ? (
        <Restore />
      ) : (
        <form onSubmit={submit} className="gate-form">
          <label>
            Master password
            <input type="password" autoFocus value={password} onChange={(e) => setPassword(e.target.value)} />
          </label>
          {tab === "create" && !overOpen && (
            <>
              {password && missing && <p className="hint" data-testid="missing">{missing}</p>}
              {strength && <StrengthBars s={strength} />}
              <Suggest onPick={(p) => { setPassword(p); setConfirm(p); }} />
              <label>
                Confirm master password
                <input type="password" value={confirm} onChange={(e) => setConfirm(e.target.value)} />
              </label>
              {mismatch && <p className="hint">The two passwords do not match.</p>}
            </>
          )}
          <button type="submit" className="primary" disabled={v.loading || (tab === "create" && !overOpen ? !canCreate : !password)}>
            {tab === "create" && !overOpen ? "Create vault" : "Unlock"}
          </button>
          {tab === "unlock" && <BiometricUnlock overOpen={overOpen} />}
          {tab === "unlock" && !overOpen && (
            <button type="button" className="link" onClick={() => setForgot(true)}>
              Forgot password?
            </button>
          )}
        </form>
      )}
      {v.error && <p role="alert" className="error">{v.error}</p>}
      {footer}
    </main>
  );
}

function FolderNote({ tab, kind, anyway, setAnyway }: { tab: Tab; kind: Kind; anyway: boolean; setAnyway: (b: boolean) => void }) {
  if (kind === "empty")
    return <p className="note">No vault here yet — a new one will be created at this location. If you already have a vault, use the folder button to find it.</p>;
  if (tab !== "create") return null;
  if (kind === "vault")
    return <p className="note">A vault already exists here, and Nuvrel will not write over it. Switch to Unlock to open it, or choose an empty folder.</p>;
  if (kind === "damaged")
    return (
      <p className="note">
        This folder holds part of a Nuvrel vault but no usable key. Nuvrel will not write over it, because what is left may be the only way back to
        that data. Choose another folder, and keep this one.
      </p>
    );
  if (kind === "not_empty")
    return (
      <div className="note">
        <p>This folder already has files in it. Nothing will be deleted or changed, but Nuvrel will add its own folders alongside them.</p>
        <label className="check">
          <input type="checkbox" checked={anyway} onChange={(e) => setAnyway(e.target.checked)} /> Create the vault here anyway
        </label>
      </div>
    );
  return null;
}

function StrengthBars({ s }: { s: Strength }) {
  const time = s.crack_time_display === "instant" ? "guessed instantly." : `about ${s.crack_time_display} to guess.`;
  return (
    <div className="strength" aria-label="Password strength">
      <div className="bars">
        {[0, 1, 2, 3, 4].map((i) => (
          <span key={i} className={i <= s.score ? "on" : ""} />
        ))}
      </div>
      <span>
        {s.label} · {time}
      </span>
    </div>
  );
}

function Suggest({ onPick }: { onPick: (p: string) => void }) {
  const [words, setWords] = useState(6);
  const [length, setLength] = useState(20);
  const [err, setErr] = useState<string | null>(null);
  const get = async (kind: "passphrase" | "password") => {
    try {
      const r =
        kind === "passphrase"
          ? await commands.generate_passphrase<any>({
              options: { word_count: words, separator: "-", capitalize: false, include_number: false, word_list: "eff" },
            })
          : await commands.generate_password<any>({
              options: { length, uppercase: true, lowercase: true, numbers: true, special: true, exclude_ambiguous: true },
            });
      onPick(typeof r === "string" ? r : (r?.password ?? r?.passphrase ?? r?.value ?? ""));
      setErr(null);
    } catch (e) {
      setErr(errorText(e));
    }
  };
  return (
    <div className="suggest">
      <button type="button" onClick={() => get("passphrase")}>Suggest passphrase</button>
      <input type="number" min={4} max={10} value={words} aria-label="Words" onChange={(e) => setWords(Math.min(10, Math.max(4, +e.target.value)))} />
      <button type="button" onClick={() => get("password")}>Suggest password</button>
      <input type="number" min={12} max={48} value={length} aria-label="Length" onChange={(e) => setLength(Math.min(48, Math.max(12, +e.target.value)))} />
      {err && <span className="error">{err}</span>}
    </div>
  );
}

function Recover({ onBack }: { onBack: () => void }) {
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

const SERVER_URL = __APP_HOST__;

function Restore() {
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
      setMsg(`Vault restored (v${r?.version ?? ""}).`);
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

function BiometricUnlock({ overOpen }: { overOpen: boolean }) {
  const v = useVault();
  const [available, setAvailable] = useState<boolean | null>(null);
  const [mode, setMode] = useState<BiometricMode>("disabled");
  const [failures, setFailures] = useState(0);
  const [settled, setSettled] = useState(0);
  const button = useRef<HTMLButtonElement>(null);
  const recheck = useCallback(() => {
    commands.biometric_available<boolean>().then((a) => setAvailable(a === true), () => setAvailable(false));
    if (overOpen) setMode(asMode(v.config?.biometric_mode));
    else if (v.vaultDir.trim())
      commands.biometric_enrolled<boolean>({ vaultDir: v.vaultDir }).then((e) => setMode(e === true ? "enabled" : "disabled"), () => setMode("disabled"));
  }, [overOpen, v.vaultDir, v.config]);
  useEffect(recheck, [recheck]);
  const start = useCallback(async () => {
    if (await v.unlockBiometric()) return setFailures(0);
    setFailures((f) => f + 1);
    recheck();
  }, [v, recheck]);
  // Starts by itself once the screen has settled for 300 ms, under the conditions of the rule.
  useEffect(() => {
    if (!available) return;
    const t = setTimeout(() => setSettled((n) => n + 1), 300);
    return () => clearTimeout(t);
  }, [available, mode, failures]);
  useEffect(() => {
    if (!settled) return;
    const c = { lockReason: v.lockReason, focused: document.hasFocus(), visible: document.visibilityState === "visible", available: !!available, loading: v.loading, failures, mode, hasUnlockedWithPassword: v.hasUnlockedWithPassword };
    if (biometricAutoStart(c)) void start();
    else if (mode === "primary" && failures < MAX_BIOMETRIC_FAILURES) button.current?.focus();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [settled]);
  if (available === null) return null;
  if (!available)
    return (
      <>
        <button type="button" disabled>Unlock with Biometric</button>
        <p className="hint">Biometric unlock is not available on this machine.</p>
      </>
    );
  if (mode === "disabled") return null;
  return (
    <>
      <button type="button" ref={button} disabled={v.loading || failures >= MAX_BIOMETRIC_FAILURES} onClick={() => void start()}>
        Unlock with Biometric
      </button>
      {failures >= MAX_BIOMETRIC_FAILURES && <p className="hint">Too many biometric failures — use your password</p>}
    </>
  );
}
