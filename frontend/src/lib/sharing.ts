// The sharing screens' rules: what a failed share command means to the user, the password's
// length, the share ID and access code a link carries, and the share log as rows.
import { errorText } from "./rules";

// Counted in UTF-8 bytes, as the sealing does.
export const MIN_SHARE_PASSWORD_BYTES = 8;
export function sharePasswordShort(password: string): string | null {
  const n = MIN_SHARE_PASSWORD_BYTES - new TextEncoder().encode(password).length;
  if (n <= 0) return null;
  return `The share password needs at least ${MIN_SHARE_PASSWORD_BYTES} bytes (${n} more).`;
}

// The bare failures carry no text of their own; each gets a sentence after its name.
const PLAIN: Record<string, string> = {
  Decryption: "the password or access code does not open this share.",
  Expired: "this share has expired or has already been read.",
  PasswordTooShort: `the share password needs at least ${MIN_SHARE_PASSWORD_BYTES} bytes.`,
  VaultLocked: "the vault is locked.",
};
export function shareErrorText(err: unknown): string {
  if (typeof err === "string" && PLAIN[err]) return `${err}: ${PLAIN[err]}`;
  return errorText(err);
}

// The access code rides in the link's fragment; a bare ID or a password share's link has none.
export function accessCodeOf(reference: string): string | null {
  const r = reference.trim();
  const i = r.indexOf("#");
  return i >= 0 && i < r.length - 1 ? r.slice(i + 1) : null;
}

// The share ID a reference names, read as the back end reads it: before any "#" and "?", after
// the last "/". Not checked: only compared, to tell one share from another.
export function shareIdOf(reference: string): string {
  const r = reference.trim();
  const beforeCode = r.split("#", 1)[0].split("?", 1)[0];
  return beforeCode.slice(beforeCode.lastIndexOf("/") + 1);
}

export interface SharedField {
  key: string;
  value: string;
}
export type OpenedShare =
  | { type: "page"; title: string; tags: string[]; folder: string; content: string; expires_at?: string }
  | { type: "secret"; label: string; fields: SharedField[]; expires_at?: string };

export interface PendingShare {
  id: string;
  title: string;
  share_type: string;
  from_device: string;
  created_at: string;
  expires_at: string;
  share_password?: string;
}

export interface ShareLogEntry {
  timestamp: string;
  item_title: string;
  page_path: string;
  share_type: string;
  recipient: string;
  expires_at: string | null;
  accessed: boolean;
  revoked: boolean;
  share_id: string | null;
}
export const shareState = (e: ShareLogEntry) => (e.revoked ? "revoked" : e.accessed ? "opened" : "not opened yet");
// Stored oldest first; read newest first.
export const shareLogRows = (entries: ShareLogEntry[]) => [...entries].reverse();

export function expiryText(at: string | null | undefined): string {
  if (!at) return "never expires";
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? `expires ${at}` : `expires ${d.toLocaleString()}`;
}
export function whenText(at: string): string {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleString();
}

// Tags as typed in one field: separated by commas, blanks around them dropped.
export const parseTags = (text: string) =>
  text
    .split(",")
    .map((t) => t.trim())
    .filter(Boolean);
