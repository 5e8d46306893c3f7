// Spreadsheet fences: rows of comma-separated cells with formulas evaluated by our own
// arithmetic parser (never eval); a formula sees only source values.
import { join, type Builder, type Markup } from "./markup";

export const MAX_ROWS = 1000;
export const MAX_COLUMNS = 100;
export const MAX_FORMULA = 1000;

export interface Sheet {
  rows: string[][];
  columns: number;
}

// null when the fence is beyond the limits and shows as plain text.
export function parseSheet(text: string): Sheet | null {
  const lines = text.replace(/\r?\n$/, "").split(/\r?\n/);
  if (lines.length > MAX_ROWS) return null;
  const rows = lines.map((l) => l.split(",").map((c) => c.trim()));
  const columns = Math.max(0, ...rows.map((r) => r.length));
  if (columns > MAX_COLUMNS) return null;
  if (rows.some((r) => r.some((c) => c.startsWith("=") && c.length > MAX_FORMULA))) return null;
  return { rows, columns };
}

export const columnName = (i: number): string => (i < 26 ? String.fromCharCode(65 + i) : columnName(Math.floor(i / 26) - 1) + String.fromCharCode(65 + (i % 26)));

const num = (s: string) => {
  const n = Number(s);
  return Number.isFinite(n) ? n : 0;
};

function cellAt(sheet: Sheet, ref: string): string | undefined {
  const col = ref.toUpperCase().charCodeAt(0) - 65;
  const row = Number(ref.slice(1)) - 1;
  return sheet.rows[row]?.[col];
}

// A referenced cell's number: 0 when not a number, NaN for a formula.
function refValue(sheet: Sheet, ref: string): number {
  const c = cellAt(sheet, ref) ?? "";
  return c.startsWith("=") ? NaN : num(c);
}

const RANGE_FN = /^\s*(SUM|AVG|AVERAGE|COUNT)\s*\(\s*([A-Za-z])(\d+)\s*:\s*([A-Za-z])(\d+)\s*\)\s*$/i;

function rangeFunction(sheet: Sheet, m: RegExpExecArray): number {
  const c1 = m[2].toUpperCase().charCodeAt(0) - 65, c2 = m[4].toUpperCase().charCodeAt(0) - 65;
  const r1 = Number(m[3]) - 1, r2 = Number(m[5]) - 1;
  const values: number[] = [];
  for (let r = Math.min(r1, r2); r <= Math.max(r1, r2); r++)
    for (let c = Math.min(c1, c2); c <= Math.max(c1, c2); c++) {
      const cell = sheet.rows[r]?.[c];
      if (cell === undefined || cell.startsWith("=")) continue;
      values.push(num(cell));
    }
  const fn = m[1].toUpperCase();
  if (!values.length) return 0;
  const sum = values.reduce((a, b) => a + b, 0);
  if (fn === "COUNT") return values.length;
  return fn === "SUM" ? sum : sum / values.length;
}

// Arithmetic over + - * / parentheses and unary minus; NaN when it does not parse whole.
export function evaluate(expr: string, ref: (name: string) => number): number {
  const toks = expr.match(/\s*(\d+(?:\.\d*)?(?:[eE][+-]?\d+)?|\.\d+(?:[eE][+-]?\d+)?|[A-Za-z]\d+|[-+*/()]|\S)/g) ?? [];
  const t = toks.map((s) => s.trim());
  let i = 0;
  const fail = () => {
    throw new Error("bad formula");
  };
  const primary = (depth: number): number => {
    if (depth > 200) fail();
    const tok = t[i++];
    if (tok === undefined) return fail();
    if (tok === "-") return -primary(depth + 1);
    if (tok === "+") return primary(depth + 1);
    if (tok === "(") {
      const v = sum(depth + 1);
      if (t[i++] !== ")") fail();
      return v;
    }
    if (/^[A-Za-z]\d+$/.test(tok)) return ref(tok);
    if (/^(\d|\.\d)/.test(tok)) return Number(tok);
    return fail();
  };
  const product = (depth: number): number => {
    let v = primary(depth);
    while (t[i] === "*" || t[i] === "/") {
      const op = t[i++];
      const r = primary(depth);
      v = op === "*" ? v * r : v / r;
    }
    return v;
  };
  const sum = (depth: number): number => {
    let v = product(depth);
    while (t[i] === "+" || t[i] === "-") {
      const op = t[i++];
      const r = product(depth);
      v = op === "+" ? v + r : v - r;
    }
    return v;
  };
  try {
    const v = sum(0);
    return i === t.length ? v : NaN;
  } catch {
    return NaN;
  }
}

export const ERR = "#ERR";

// What a cell shows: its text, or a formula's result ("#ERR" when not finite).
export function cellResult(sheet: Sheet, text: string): string {
  if (!text.startsWith("=")) return text;
  const body = text.slice(1);
  const m = RANGE_FN.exec(body);
  const v = m ? rangeFunction(sheet, m) : evaluate(body, (r) => refValue(sheet, r));
  if (!Number.isFinite(v)) return ERR;
  return String(Math.round(v * 1e10) / 1e10);
}

const isNumber = (s: string) => s.trim() !== "" && Number.isFinite(Number(s));
const NUM = { class: "num" }, ERR_CELL = { class: "num err" };

export function sheetMarkup(b: Builder, sheet: Sheet): Markup {
  const head = [b.el("th", null)];
  for (let c = 0; c < sheet.columns; c++) head.push(b.el("th", null, columnName(c)));
  const rows = sheet.rows.map((row, r) => {
    const cells = [b.el("th", null, String(r + 1))];
    for (let c = 0; c < sheet.columns; c++) {
      const shown = cellResult(sheet, row[c] ?? "");
      cells.push(b.el("td", shown === ERR ? ERR_CELL : isNumber(shown) ? NUM : null, shown));
    }
    return b.el("tr", null, join(cells));
  });
  return b.el("table", { class: "spreadsheet" }, b.el("thead", null, b.el("tr", null, join(head))), b.el("tbody", null, join(rows)));
}
