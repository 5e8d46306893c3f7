// What the locks decide without the back end: how often the user's activity is reported, and
// the words the gate has for a key lock and for a mistyped master password.
import { errorText } from "./rules";

// The watchers poll every 30 s and count minutes: one report in a few seconds is plenty.
export const ACTIVITY_REPORT_MS = 5000;

// The user's acts that count as use of the window.
export const ACTIVITY_EVENTS = ["keydown", "pointerdown", "pointermove", "wheel", "focus"] as const;

// Reports at most once per period; the first act is reported at once.
export function activityReporter(report: () => void, now: () => number = Date.now, every = ACTIVITY_REPORT_MS) {
  let last = -Infinity;
  return () => {
    const t = now();
    if (t - last < every) return;
    last = t;
    report();
  };
}

// The key lock's minutes as the back end takes them: the screen lock's when it has none.
export function keyLockMinutes(config: Record<string, unknown> | null): number | null {
  if (!config) return null;
  const key = Number(config.key_lock_minutes ?? 0);
  const screen = Number(config.auto_lock_minutes ?? 15);
  const m = key > 0 ? key : screen;
  return Number.isFinite(m) && m > 0 ? m : null;
}

export function keyLockedText(minutes: number | null): string {
  const after = minutes === null ? "" : ` after ${minutes} minute${minutes === 1 ? "" : "s"} without use`;
  return `The vault was locked${after}: its keys were cleared from memory. Unlock it with your master password.`;
}

// The screen lock's check refuses a mistyped master password with these words. The unlock's
// own refusal of it (the first unlock, and every one after a key lock) also speaks of corrupted
// data, which frightens more than it tells: the gate shows the same words for both.
export const WRONG_PASSWORD = "incorrect password";
const KEY_FILE_REFUSED = "crypto error: decryption failed \u2014 wrong password or corrupted data";

// What the gate shows for a failed unlock or check of the master password.
export function unlockErrorText(e: unknown): string {
  const text = errorText(e);
  return text === KEY_FILE_REFUSED ? WRONG_PASSWORD : text;
}
