// When the gate starts a biometric unlock by itself.
export type BiometricMode = "disabled" | "enabled" | "primary" | "reauth";
export const MAX_BIOMETRIC_FAILURES = 3;

export interface BiometricConditions {
  lockReason: string | null;
  focused: boolean;
  visible: boolean;
  available: boolean;
  loading: boolean;
  failures: number;
  mode: BiometricMode;
  hasUnlockedWithPassword: boolean;
}

export function biometricAutoStart(c: BiometricConditions): boolean {
  if (c.lockReason !== null || !c.focused || !c.visible || !c.available || c.loading) return false;
  if (c.failures >= MAX_BIOMETRIC_FAILURES) return false;
  return c.mode === "enabled" || c.mode === "primary" || (c.mode === "reauth" && c.hasUnlockedWithPassword);
}

export const asMode = (m: unknown): BiometricMode => (m === "enabled" || m === "primary" || m === "reauth" ? m : "disabled");
