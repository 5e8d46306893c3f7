// What one commit changed in a page, as lines: removed, added and unchanged, with the
// unchanged runs away from any change folded.
import { diffLines } from "diff";

export interface DiffLine {
  kind: "same" | "added" | "removed";
  text: string;
  before?: number; // line number in the parent's text
  after?: number; // line number in the commit's text
}
export type DiffRow = DiffLine | { kind: "fold"; lines: DiffLine[] };

export interface PageDiff {
  rows: DiffRow[];
  added: number;
  removed: number;
}

function linesOf(value: string): string[] {
  const lines = value.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  return lines.map((l) => (l.endsWith("\r") ? l.slice(0, -1) : l));
}

// `before` is null when the page did not exist in the parent, `after` when the commit removed it.
export function pageDiff(before: string | null, after: string | null, context = 3): PageDiff {
  const lines: DiffLine[] = [];
  let b = 0, a = 0, added = 0, removed = 0;
  // A page whose last line only gained or lost its line break shows no change of that line.
  for (const c of diffLines(before ?? "", after ?? "", { ignoreNewlineAtEof: true })) {
    for (const text of linesOf(c.value)) {
      if (c.added) {
        lines.push({ kind: "added", text, after: ++a });
        added++;
      } else if (c.removed) {
        lines.push({ kind: "removed", text, before: ++b });
        removed++;
      } else {
        lines.push({ kind: "same", text, before: ++b, after: ++a });
      }
    }
  }

  // Unchanged lines within `context` of a change stay; a longer run is folded.
  const near = lines.map(() => false);
  lines.forEach((l, i) => {
    if (l.kind === "same") return;
    for (let j = Math.max(0, i - context); j <= Math.min(lines.length - 1, i + context); j++) near[j] = true;
  });
  const rows: DiffRow[] = [];
  let run: DiffLine[] = [];
  const flush = () => {
    // Folding a single line would hide nothing worth the fold.
    if (run.length === 1) rows.push(run[0]);
    else if (run.length > 1) rows.push({ kind: "fold", lines: run });
    run = [];
  };
  lines.forEach((l, i) => {
    if (l.kind === "same" && !near[i]) return void run.push(l);
    flush();
    rows.push(l);
  });
  flush();
  return { rows, added, removed };
}
