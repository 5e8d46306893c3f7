// What the sync screens say: the notice after a pull whose merge decided pages, the stages of a
// snapshot push, sizes and times in words.

export interface Resolved {
  path: string;
  title: string;
  mine_lost: boolean;
  kept_updated_at: string;
  lost_updated_at: string;
}
export interface PullReply {
  versions_applied: number[];
  commits_applied: number;
  conflicts: string[];
  resolved: Resolved[];
}

// The notice after a pull whose merge decided pages; null when it decided none.
export function mergeNoticeText(resolved: Resolved[]): string | null {
  if (!resolved.length) return null;
  const lost = resolved.filter((r) => r.mine_lost).length;
  if (lost > 0)
    return `Sync replaced ${lost === 1 ? "an edit" : `${lost} edits`} made on this device with newer ones from another device. The older versions are in page history.`;
  const n = resolved.length;
  return `Sync kept this device's newer edits over ${n === 1 ? "one edit" : `${n} edits`} made on another device.`;
}

export const pausedText = (conflicts: string[]) => `Sync is paused: ${conflicts.join("; ")}`;

// The stages that "vault-identity-progress" names, as a person reads them.
const STAGES: Record<string, string> = {
  "checking-password": "Checking the master password",
  "asking-account": "Asking the account which vault it holds",
  "recording-id": "Recording the account's vault id",
  "moving-keys": "Moving the unlock keys to the new id",
  reconnecting: "Reconnecting to sync",
  clearing: "Clearing the account's copy",
  packing: "Packing this vault",
  uploading: "Uploading",
  recording: "Recording the new version",
};
export function stageText(stage: string, bytes: number | null): string {
  const words = STAGES[stage] ?? stage;
  return bytes === null || bytes === undefined ? `${words}…` : `${words} (${bytesText(bytes)})…`;
}

export function bytesText(n: number): string {
  if (n < 1024) return `${n} bytes`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = n / 1024, i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

// The used share of the quota, 0 to 1; null when the account names no quota.
export const usedShare = (used: number, quota: number) => (quota > 0 ? Math.min(1, Math.max(0, used / quota)) : null);
