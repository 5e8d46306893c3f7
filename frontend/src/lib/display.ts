// Stored spellings turned into what a person reads: keys as words, instants as the user's local
// date and time, settings values by name.

// "total_pages" and "lastSeen" as "Total pages" and "Last seen".
export function keyWords(key: string): string {
  const spaced = key
    .replace(/([a-z0-9])([A-Z])/g, "$1 $2")
    .replace(/[_-]+/g, " ")
    .trim()
    .toLowerCase();
  return spaced ? spaced[0].toUpperCase() + spaced.slice(1) : key;
}

// "solarized-light" as "Solarized Light".
export function nameWords(name: string): string {
  return name
    .split(/[-_]+/)
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join(" ");
}

// An RFC 3339 instant (any number of fraction digits, "Z" or an offset), else null. A date or
// time without a zone is not an instant: it is left as it was written.
const INSTANT = /^(\d{4}-\d{2}-\d{2})[Tt ](\d{2}:\d{2}:\d{2})(?:\.(\d+))?(Z|z|[+-]\d{2}:\d{2})$/;
export function parseInstant(s: string): Date | null {
  const m = INSTANT.exec(s);
  if (!m) return null;
  const ms = (m[3] ?? "").padEnd(3, "0").slice(0, 3);
  const d = new Date(`${m[1]}T${m[2]}.${ms}${m[4].toUpperCase()}`);
  return Number.isNaN(d.getTime()) ? null : d;
}

// The user's local date and time, to the minute.
export function localDateTime(d: Date, locale?: string, timeZone?: string): string {
  return d.toLocaleString(locale, { dateStyle: "medium", timeStyle: "short", timeZone });
}

export function localDate(d: Date, locale?: string, timeZone?: string): string {
  return d.toLocaleDateString(locale, { dateStyle: "medium", timeZone });
}

// A text that is an instant as local date and time; any other text as it is.
export function textOrLocalTime(s: string, locale?: string, timeZone?: string): string {
  const d = parseInstant(s);
  return d ? localDateTime(d, locale, timeZone) : s;
}

// How an encrypted page is shown, by the settings' stored values.
export const ENCRYPTED_PAGE_DISPLAY: readonly (readonly [string, string])[] = [
  ["lock_overlay", "Covered until Reveal is pressed"],
  ["require_password", "Covered until the master password is given"],
  ["auto_reveal", "Shown at once"],
];

export const WORD_LISTS: readonly (readonly ["eff" | "bip39", string])[] = [
  ["eff", "Long word list (7,776 words)"],
  ["bip39", "Short word list (2,048 words)"],
];

export const MEMORABLE_STYLES: readonly (readonly ["pronounceable" | "pattern", string])[] = [
  ["pronounceable", "Pronounceable"],
  ["pattern", "Pattern"],
];

export const CLIENT_SCOPES: readonly (readonly [string, string])[] = [
  ["notes", "Notes"],
  ["secrets", "Secrets"],
];

// The markdown extensions by what they add to a page.
export const EXTENSION_NAMES: Record<string, string> = {
  math: "Math",
  mermaid: "Diagrams",
  callouts: "Callouts",
  wikilinks: "Wiki links",
  footnotes: "Footnotes",
  chemical: "Chemistry",
  graphviz: "Graphs",
  charts: "Charts",
  timelines: "Timelines",
  music: "Music notation",
  embeds: "Embeds",
  kanban: "Boards",
  spreadsheets: "Spreadsheets",
  toc: "Table of contents",
  presentations: "Slides",
};

export const wordsOf = (table: readonly (readonly [string, string])[], value: string) => table.find(([v]) => v === value)?.[1] ?? value;
