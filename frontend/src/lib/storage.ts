// The only local-storage keys the interface uses.
import { redactBlocks } from "./blocks";

export const KEYS = {
  theme: "nuvrel-theme",
  editorMode: "nuvrel-editor-mode",
  sidebarWidth: "nuvrel-sidebar-width",
  sidebarDensity: "nuvrel-sidebar-density",
  vaultDir: "nuvrel:vault-dir",
} as const;
const DRAFT = "draft:";

export type EditorMode = "edit" | "preview" | "split";

function get(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function set(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* storage full or off: the setting just is not remembered */
  }
}

export const storedTheme = () => get(KEYS.theme);
export const storeTheme = (t: string) => set(KEYS.theme, t);
export function editorMode(): EditorMode {
  const m = get(KEYS.editorMode);
  return m === "edit" || m === "preview" || m === "split" ? m : "split";
}
export const storeEditorMode = (m: EditorMode) => set(KEYS.editorMode, m);
export function sidebarWidth(): number {
  const n = Number(get(KEYS.sidebarWidth));
  return Number.isFinite(n) && n >= 180 && n <= 480 ? n : 280;
}
export const storeSidebarWidth = (w: number) => set(KEYS.sidebarWidth, String(Math.round(w)));
export const sidebarDensity = (): "compact" | "detailed" => (get(KEYS.sidebarDensity) === "compact" ? "compact" : "detailed");
export const storeSidebarDensity = (d: "compact" | "detailed") => set(KEYS.sidebarDensity, d);
export const storedVaultDir = () => get(KEYS.vaultDir);
export const storeVaultDir = (d: string) => set(KEYS.vaultDir, d);

export const draftKey = (pageId: string) => DRAFT + pageId;
export const readDraft = (pageId: string) => get(draftKey(pageId));
export function removeDraft(pageId: string): void {
  try {
    localStorage.removeItem(draftKey(pageId));
  } catch {
    /* nothing stored */
  }
}

// Keeps a draft only when the text itself has no plaintext-secret finding, and then only
// with every block's lines redacted, so no credential is ever written to storage.
export function keepDraft(pageId: string, text: string, findings: number): boolean {
  if (findings > 0) return false;
  set(draftKey(pageId), redactBlocks(text));
  return true;
}

export function removeAllDrafts(): void {
  try {
    const keys: string[] = [];
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i);
      if (k?.startsWith(DRAFT)) keys.push(k);
    }
    keys.forEach((k) => localStorage.removeItem(k));
  } catch {
    /* storage off */
  }
}
