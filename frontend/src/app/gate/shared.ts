// What the gate's screens share: the tab shown and what the chosen folder holds.
export type Tab = "unlock" | "create" | "restore";
export type Kind = "vault" | "empty" | "damaged" | "not_empty" | null;
