// The biometric unlock button, started by itself under the rule's conditions.
import { useCallback, useEffect, useRef, useState } from "react";
import { commands } from "../../ipc/commands";
import { asMode, biometricAutoStart, MAX_BIOMETRIC_FAILURES, type BiometricMode } from "../../lib/biometric";
import { useVault } from "../vault";

export function BiometricUnlock({ overOpen }: { overOpen: boolean }) {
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
