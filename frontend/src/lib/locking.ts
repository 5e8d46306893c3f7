// What the locks decide without the back end: how often the user's activity is reported, and
// the words the gate has for a key lock.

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
