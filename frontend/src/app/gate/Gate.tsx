// The vault gate: unlock, create, recover or restore a vault, and unlock the interface again.
import { useEffect, useRef, useState, type FormEvent } from "react";
import darkLogo from "../../assets/logo-dark-splash.png";
import lightLogo from "../../assets/logo-light-splash.png";
import { commands } from "../../ipc/commands";
import { app, dialog } from "../../ipc/builtins";
import { keyLockedText, keyLockMinutes } from "../../lib/locking";
import { errorText, missingCharacters } from "../../lib/rules";
import { storedVaultDir, storeVaultDir } from "../../lib/storage";
import { StrengthBars, type Strength } from "../StrengthBars";
import { useVault } from "../vault";
import { BiometricUnlock } from "./BiometricUnlock";
import { FolderNote } from "./FolderNote";
import { Recover } from "./Recover";
import { Restore } from "./Restore";
import type { Kind, Tab } from "./shared";
import { Suggest } from "./Suggest";

export function Gate({ light }: { light: boolean }) {
  const v = useVault();
  const overOpen = v.isUnlocked && v.isUILocked;
  const [tab, setTab] = useState<Tab>("unlock");
  const picked = useRef(false);
  // A folder typed or chosen is the user's: neither the opening default nor a late suggestion replaces it.
  const edited = useRef(false);
  const folderInput = useRef<HTMLInputElement>(null);
  // The focus event does not fire in a window without focus, so the field's focus is read as well.
  const userHasFolder = () => edited.current || document.activeElement === folderInput.current;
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
    if (v.vaultDir || userHasFolder()) return;
    const stored = storedVaultDir();
    if (stored) return v.setVaultDir(stored);
    v.setVaultDir("~/Nuvrel");
    commands.suggest_default_vault_dir<string>().then((d) => userHasFolder() || v.setVaultDir(d), () => {});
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
          {v.lockReason === "key" && (
            <p className="gate-note" role="status" data-testid="key-locked">
              {keyLockedText(keyLockMinutes(v.config))}
            </p>
          )}
          <div className="row">
            <label className="grow">
              Vault folder
              <input
                ref={folderInput}
                value={v.vaultDir}
                onChange={(e) => setFolder(e.target.value)}
                // Once the field is entered, a late suggestion would land in the middle of typing.
                onFocus={() => {
                  edited.current = true;
                }}
                aria-label="Vault folder"
              />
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
              {strength && <StrengthBars s={strength} aria-label="Password strength" />}
              <Suggest current={password} onPick={(p) => { setPassword(p); setConfirm(p); }} />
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
