// What the import panel decides before it asks the back end anything: the formats it offers,
// which one a file most likely is, and which entries are already pages.

export const IMPORT_FORMATS = [
  { format: "KeePass", words: "KeePass XML export", ext: ["xml"] },
  { format: "LastPass", words: "LastPass CSV export", ext: ["csv"] },
  { format: "OnePassword", words: "1Password CSV export", ext: ["csv"] },
  { format: "RoboForm", words: "RoboForm CSV export", ext: ["csv"] },
  { format: "GenericCsv", words: "Other CSV file (you choose the columns)", ext: ["csv"] },
  { format: "NuvrelJson", words: "Nuvrel secrets export (JSON)", ext: ["json"] },
] as const;
export type ImportFormat = (typeof IMPORT_FORMATS)[number]["format"];

// The column roles a generic CSV takes, as the back end names them.
export const COLUMN_ROLES = [
  ["title", "Title"],
  ["username", "User name"],
  ["password", "Password"],
  ["email", "E-mail"],
  ["url", "Web address"],
  ["otp", "Authenticator key"],
  ["notes", "Notes"],
  ["folder", "Folder"],
  ["field", "Other field (kept under its header)"],
  ["skip", "Leave out"],
] as const;

export const DUPLICATE_STRATEGIES = [
  ["skip", "Skip them: the pages stay as they are"],
  ["overwrite", "Replace each page's content with the imported entry"],
  ["import_as_new", "Import them as new pages, numbered: \u201cTitle (2)\u201d"],
] as const;

export interface ImportItem {
  title: string;
  folder: string;
  fields: { key: string; value: string }[];
  notes: string;
}
export interface ColumnRole {
  header: string;
  role: string;
}

export const extensionOf = (path: string) => {
  const name = path.split(/[\\/]/).pop() ?? "";
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
};

// The header rows the named exports write, each told by columns only it has.
const HEADER_MARKS: [ImportFormat, string[]][] = [
  ["LastPass", ["name", "grouping", "extra"]],
  ["OnePassword", ["Title", "Username", "Password"]],
  ["RoboForm", ["Name", "Login", "Pwd"]],
];

// The likely format of a file by its extension and, for a CSV, its header row.
export function guessFormat(path: string, headers: string[] = []): ImportFormat | null {
  const ext = extensionOf(path);
  if (ext === "xml") return "KeePass";
  if (ext === "json") return "NuvrelJson";
  if (ext !== "csv") return null;
  const have = new Set(headers);
  return HEADER_MARKS.find(([, marks]) => marks.every((m) => have.has(m)))?.[0] ?? "GenericCsv";
}

// The (title, folder) pairs of the vault's pages, compared without letter case as the import
// does, and the preview's entries that match one.
const pairKey = (title: string, folder: string) => `${title.toLowerCase()}\u0000${folder.toLowerCase()}`;
export function duplicatesOf(items: ImportItem[], pages: readonly { meta: { title: string; folder: string } }[]): boolean[] {
  const have = new Set(pages.map((p) => pairKey(p.meta.title, p.meta.folder)));
  return items.map((it) => have.has(pairKey(it.title, it.folder)));
}

// The folders the entries go to, in first-seen order.
export const foldersOf = (items: ImportItem[]) => [...new Set(items.map((i) => i.folder))];
