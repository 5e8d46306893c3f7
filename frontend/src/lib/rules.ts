// Small rules of the interface kept apart from the screens so they can be checked alone.

export const THEMES = [
  "light", "dark", "nord", "dracula", "solarized-light", "solarized-dark", "monokai", "gruvbox-dark",
  "gruvbox-light", "catppuccin-mocha", "catppuccin-latte", "rose-pine", "tokyo-night", "one-dark",
  "github-light", "github-dark", "everforest-dark", "kanagawa", "ayu-light", "midnight-blue",
] as const;
export type Theme = (typeof THEMES)[number];
const LIGHT = new Set<string>(["light", "solarized-light", "gruvbox-light", "catppuccin-latte", "github-light", "ayu-light"]);
export const isLightTheme = (t: string) => LIGHT.has(t);
export const isTheme = (t: unknown): t is Theme => typeof t === "string" && (THEMES as readonly string[]).includes(t);
// The theme until one is chosen, whatever the system prefers.
export const DEFAULT_THEME: Theme = "dark";
export function nextTheme(t: string): Theme {
  const i = (THEMES as readonly string[]).indexOf(t);
  return THEMES[(i + 1) % THEMES.length];
}

export const MIN_PASSWORD = 12;
export function missingCharacters(password: string, min = MIN_PASSWORD): string | null {
  const n = min - [...password].length;
  if (n <= 0) return null;
  return `${n} more character${n === 1 ? "" : "s"} needed.`;
}

export function credentialLines(n: number): string {
  return n === 1 ? "1 line that looks like a credential" : `${n} lines that look like credentials`;
}

export function recentReads(n: number): string {
  if (n === 0) return "No secrets read by this client in the last minute.";
  return `${n} secret read${n === 1 ? "" : "s"} by this client in the last minute.`;
}

// A failure reply as text: the text itself, an error's message, or an object's first text value.
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object") {
    for (const v of Object.values(err)) if (typeof v === "string") return v;
  }
  return String(err);
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface Monitor {
  position: { x: number; y: number };
  size: { width: number; height: number };
  scaleFactor: number;
}

// Whether a stored window rectangle (logical pixels) may be used on the attached monitors.
export function rectVisible(r: Rect, monitors: Monitor[]): boolean {
  if (!(r.width > 0 && r.height > 0)) return false;
  return monitors.some((m) => {
    const s = m.scaleFactor || 1;
    const mx = m.position.x / s, my = m.position.y / s, mw = m.size.width / s, mh = m.size.height / s;
    const ox = Math.min(r.x + r.width, mx + mw) - Math.max(r.x, mx);
    const oy = Math.min(r.y + r.height, my + mh) - Math.max(r.y, my);
    if (ox <= 0 || oy <= 0) return false;
    return ox * oy >= (r.width * r.height) / 2 && ox >= 100 && r.y < my + mh && r.y > my - 32;
  });
}

// The settings that keep the window's place: inner size and outer position in logical pixels.
export function windowPlacement(
  maximized: boolean,
  inner: { width: number; height: number },
  outer: { x: number; y: number },
  scaleFactor: number,
) {
  const s = scaleFactor > 0 ? scaleFactor : 1;
  const px = (v: number) => Math.round(v / s) + 0; // + 0 turns -0 into 0
  return {
    window_maximized: maximized,
    window_width: px(inner.width),
    window_height: px(inner.height),
    window_x: px(outer.x),
    window_y: px(outer.y),
  };
}

export function clampScale(v: number): number {
  return Math.round(Math.min(1.4, Math.max(0.8, v)) * 100) / 100;
}

// The number settings of the settings screen, with their ranges.
export const NUMBER_SETTINGS = [
  { label: "Font Size", key: "editor_font_size", min: 10, max: 24, unit: "px", fallback: 14 },
  { label: "Keep deleted pages for", key: "trash_retention_days", min: 7, max: 90, unit: "days", fallback: 30 },
  { label: "Auto-hide Secrets After", key: "secret_auto_hide_seconds", min: 5, max: 300, unit: "s", fallback: 30 },
  { label: "Clipboard Clear After", key: "clipboard_clear_seconds", min: 5, max: 300, unit: "s", fallback: 30 },
  { label: "Remind to Rotate Passwords Older Than", key: "rotation_reminder_days", min: 0, max: 3650, unit: "days", fallback: 180 },
  { label: "Screen Lock (hide the vault)", key: "auto_lock_minutes", min: 1, max: 120, unit: "min", fallback: 15 },
  { label: "Key Lock (clear the master key)", key: "key_lock_minutes", min: 0, max: 1440, unit: "min", fallback: 0 },
] as const;
