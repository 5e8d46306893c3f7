// Where secret blocks start and end, by the same walk the back end uses for encryption,
// redaction and the plaintext detector, so a value shown on a card is always a value the
// back end seals and a draft never keeps.

export const NO_CLOSE = -1;

const WHITE = /^[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;
export function trim(s: string): string {
  return s.replace(WHITE, "");
}

const OPEN_PREFIX = ":::secret[";

export interface Line {
  text: string;
  start: number; // offset of the line's first character
  end: number; // offset just past its text (before CR LF / LF)
  next: number; // offset of the following line
}

// Cuts after each LF; a CR directly before the LF is dropped; an empty last piece is no line.
export function splitLines(body: string): Line[] {
  const lines: Line[] = [];
  let start = 0;
  while (start < body.length) {
    const lf = body.indexOf("\n", start);
    if (lf < 0) {
      lines.push({ text: body.slice(start), start, end: body.length, next: body.length });
      break;
    }
    let end = lf;
    if (end > start && body[end - 1] === "\r") end--;
    lines.push({ text: body.slice(start, end), start, end, next: lf + 1 });
    start = lf + 1;
  }
  return lines;
}

const isClosingText = (line: string) => trim(line) === ":::";

export function hasOpeningPrefix(line: string): boolean {
  const t = trim(line);
  return t.length >= 10 && t.startsWith(OPEN_PREFIX);
}

// The label of an opening line, or null when the line opens no block.
export function parseLabel(line: string): string | null {
  const t = trim(line);
  if (t.length < 11 || !t.startsWith(OPEN_PREFIX)) return null;
  const start = OPEN_PREFIX.length;
  let end = -1;
  for (let j = start; j < t.length; j++) {
    if (t[j] !== "]") continue;
    let slashes = 0;
    while (j - slashes > start && t[j - slashes - 1] === "\\") slashes++;
    if (slashes % 2 === 0) {
      end = j;
      break;
    }
  }
  if (end < 0) return null;
  const raw = t.slice(start, end);
  let label = "";
  for (let i = 0; i < raw.length; i++) {
    if (raw[i] === "\\" && i + 1 < raw.length && (raw[i + 1] === "\\" || raw[i + 1] === "]")) {
      label += raw[i + 1];
      i++;
    } else {
      label += raw[i];
    }
  }
  return label;
}

interface Fence {
  open: boolean;
  char: string;
  run: number;
}

function observeFence(state: Fence, line: string): boolean {
  const t = trim(line);
  if (!t) return false;
  const c = t[0];
  if (c !== "`" && c !== "~") return false;
  let run = 0;
  while (run < t.length && t[run] === c) run++;
  if (run < 3) return false;
  if (state.open) {
    if (c === state.char && run >= state.run && run === t.length) {
      state.open = false;
      state.char = "";
      state.run = 0;
      return true;
    }
    return false;
  }
  if (c === "`" && t.slice(run).includes("`")) return false;
  state.open = true;
  state.char = c;
  state.run = run;
  return true;
}

interface Shape {
  c: string;
  run: number;
  opener: boolean;
  pure: boolean;
}

function fenceShape(line: string): Shape {
  const t = trim(line);
  const none = { c: "", run: 0, opener: false, pure: false };
  if (!t || (t[0] !== "`" && t[0] !== "~")) return none;
  let run = 0;
  while (run < t.length && t[run] === t[0]) run++;
  if (run < 3) return none;
  return { c: t[0], run, opener: !(t[0] === "`" && t.slice(run).includes("`")), pure: run === t.length };
}

// For every line p, the first ":::" line outside any fence at or after p for a walk that
// starts at p with no fence open.
function firstClosingFrom(raw: string[]): number[] {
  const n = raw.length;
  const first = new Array<number>(n + 1).fill(NO_CLOSE);
  const closers: { line: number; run: number }[][] = [[], []];
  for (let p = n - 1; p >= 0; p--) {
    const shape = fenceShape(raw[p]);
    const stack = closers[shape.c === "~" ? 1 : 0];
    if (isClosingText(raw[p])) {
      first[p] = p;
    } else if (shape.opener) {
      let it = 0;
      while (it < stack.length && stack[it].run >= shape.run) it++;
      first[p] = it === 0 ? NO_CLOSE : first[stack[it - 1].line + 1];
    } else {
      first[p] = first[p + 1];
    }
    if (shape.pure) {
      while (stack.length && stack[stack.length - 1].run <= shape.run) stack.pop();
      stack.push({ line: p, run: shape.run });
    }
  }
  return first;
}

export interface BodyLine extends Line {
  fenced: boolean;
  opening: boolean;
  closing: boolean;
  blockEnd: number; // opening lines only: the block's closing line, or NO_CLOSE
}

export function walkBody(body: string): BodyLine[] {
  const raw = splitLines(body);
  const texts = raw.map((l) => l.text);
  const firstClosing = firstClosingFrom(texts);
  const nextAny = new Array<number>(raw.length + 1).fill(NO_CLOSE);
  for (let i = raw.length - 1; i >= 0; i--) nextAny[i] = isClosingText(texts[i]) ? i : nextAny[i + 1];
  const out: BodyLine[] = [];
  const fence: Fence = { open: false, char: "", run: 0 };
  let resetAfter = NO_CLOSE;
  for (let i = 0; i < raw.length; i++) {
    const delimiter = observeFence(fence, texts[i]);
    const fenced = delimiter || fence.open;
    const opening = !fenced && parseLabel(texts[i]) !== null;
    const closing = !fenced && !opening && isClosingText(texts[i]);
    let blockEnd = NO_CLOSE;
    if (opening) {
      blockEnd = firstClosing[i + 1];
      if (blockEnd === NO_CLOSE) {
        blockEnd = nextAny[i + 1];
        if (resetAfter === NO_CLOSE) resetAfter = blockEnd;
      }
    }
    if (i === resetAfter) {
      fence.open = false;
      fence.char = "";
      fence.run = 0;
      resetAfter = NO_CLOSE;
    }
    out.push({ ...raw[i], fenced, opening, closing, blockEnd });
  }
  return out;
}

export interface Extent {
  open: number;
  close: number; // NO_CLOSE when no closing line follows
}

// The outermost blocks in line order; only the last one can lack a closing line.
export function outerBlocks(lines: BodyLine[]): Extent[] {
  const blocks: Extent[] = [];
  let i = 0;
  while (i < lines.length) {
    if (!lines[i].opening) {
      i++;
      continue;
    }
    const j = lines[i].blockEnd;
    blocks.push({ open: i, close: j });
    if (j === NO_CLOSE) break;
    i = j + 1;
  }
  return blocks;
}

export type Role = "visible" | "opening" | "hidden" | "closing";

// What a reader without the secrets must not see: every block, and anything after a
// ":::secret[" line that opens no block, up to the next ":::" line.
export function hiddenRegions(lines: BodyLine[]): Role[] {
  const roles: Role[] = lines.map(() => "visible");
  let region: "none" | "block" | "loose" = "none";
  let blockEnd = NO_CLOSE;
  for (let i = 0; i < lines.length; i++) {
    const l = lines[i];
    if (region === "none") {
      if (l.opening) {
        region = "block";
        blockEnd = l.blockEnd;
        roles[i] = "opening";
      } else if (hasOpeningPrefix(l.text)) {
        region = "loose";
        roles[i] = "opening";
      }
      continue;
    }
    if (region === "loose" && l.opening) {
      region = "block";
      blockEnd = l.blockEnd;
      roles[i] = "hidden";
      continue;
    }
    const closes = region === "block" ? i === blockEnd : isClosingText(l.text);
    if (closes) {
      roles[i] = "closing";
      region = "none";
    } else {
      roles[i] = "hidden";
    }
  }
  return roles;
}

// The body with the inner lines of every block replaced by one "[REDACTED]" line; a block
// left open at the end is closed by it.
export function redactBlocks(body: string): string {
  const lines = walkBody(body);
  const roles = hiddenRegions(lines);
  const out: string[] = [];
  let inside = false;
  lines.forEach((l, i) => {
    switch (roles[i]) {
      case "visible":
        out.push(l.text);
        break;
      case "opening":
        out.push(l.text);
        inside = true;
        break;
      case "hidden":
        break;
      case "closing":
        out.push("[REDACTED]", l.text);
        inside = false;
        break;
    }
  });
  if (inside) out.push("[REDACTED]");
  return out.join("\n");
}

export interface Field {
  key: string;
  value: string;
}
export interface Card {
  label: string;
  fields: Field[];
  open: number; // line of ":::secret["
  close: number; // line of ":::"
}

export function parseField(line: string): Field {
  const t = trim(line);
  const colon = t.indexOf(":");
  if (colon < 1) return { key: "", value: t };
  return { key: trim(t.slice(0, colon)), value: trim(t.slice(colon + 1)) };
}

// The closed blocks of a body as cards, in order.
export function parseCards(body: string): Card[] {
  const lines = walkBody(body);
  return outerBlocks(lines)
    .filter((b) => b.close !== NO_CLOSE)
    .map((b) => {
      const fields: Field[] = [];
      for (let i = b.open + 1; i < b.close; i++) if (trim(lines[i].text)) fields.push(parseField(lines[i].text));
      return { label: parseLabel(lines[b.open].text) ?? "", fields, open: b.open, close: b.close };
    });
}

export function escapeLabel(label: string): string {
  return label.replace(/[\\\]]/g, (c) => "\\" + c);
}

export function blockText(label: string, fields: Field[]): string {
  const rows = fields.filter((f) => f.value !== "").map((f) => (f.key ? `${f.key}: ${f.value}` : f.value));
  return [`:::secret[${escapeLabel(label)}]`, ...rows, ":::"].join("\n");
}

// The body with card `index` (counted as parseCards counts) replaced by the given block.
export function rewriteCard(body: string, index: number, label: string, fields: Field[]): string {
  const lines = splitLines(body);
  const card = parseCards(body)[index];
  if (!card) return body;
  return body.slice(0, lines[card.open].start) + blockText(label, fields) + body.slice(lines[card.close].end);
}

// The body without card `index`, together with one empty line directly before it and one
// directly after it when present.
export function deleteCard(body: string, index: number): string {
  const lines = splitLines(body);
  const card = parseCards(body)[index];
  if (!card) return body;
  let from = card.open;
  let to = card.close;
  if (from > 0 && lines[from - 1].text === "") from--;
  if (to + 1 < lines.length && lines[to + 1].text === "") to++;
  const last = lines[to].next >= body.length;
  if (last && from > 0) return body.slice(0, lines[from - 1].end);
  return body.slice(0, lines[from].start) + body.slice(lines[to].next);
}

// Copy text of a whole card: each field as "key: value", or the bare value.
export function cardCopyText(card: { fields: Field[] }): string {
  return card.fields.map((f) => (f.key ? `${f.key}: ${f.value}` : f.value)).join("\n");
}
