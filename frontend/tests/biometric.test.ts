// When the gate's biometric unlock starts by itself.
import { expect, test } from "vitest";
import { biometricAutoStart, type BiometricConditions } from "../src/lib/biometric";

const ready: BiometricConditions = { lockReason: null, focused: true, visible: true, available: true, loading: false, failures: 0, mode: "enabled", hasUnlockedWithPassword: false };

test.each<[string, Partial<BiometricConditions>, boolean]>([
  ["enabled and ready", {}, true],
  ["primary", { mode: "primary" }, true],
  ["reauth before a password unlock", { mode: "reauth" }, false],
  ["reauth after a password unlock", { mode: "reauth", hasUnlockedWithPassword: true }, true],
  ["disabled", { mode: "disabled" }, false],
  ["after three failures", { failures: 3 }, false],
  ["after two failures", { failures: 2 }, true],
  ["with a lock reason", { lockReason: "manual" }, false],
  ["unfocused", { focused: false }, false],
  ["hidden", { visible: false }, false],
  ["not available on this machine", { available: false }, false],
  ["while loading", { loading: true }, false],
])("%s", (_n, c, want) => {
  expect(biometricAutoStart({ ...ready, ...c })).toBe(want);
});
