// Kanban and timeline fences read into plain records; drawing is elsewhere.
import { EMPTY, join, type Builder, type Markup } from "./markup";

export interface Column {
  title: string;
  cards: { text: string; done: boolean }[];
}

export function parseKanban(text: string): Column[] {
  const cols: Column[] = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line.startsWith("## ")) {
      cols.push({ title: line.slice(3).trim(), cards: [] });
      continue;
    }
    const col = cols[cols.length - 1];
    if (!col || !line.startsWith("- ")) continue;
    const m = /^- \[( |x|X)\] (.*)$/.exec(line);
    if (m) col.cards.push({ text: m[2], done: m[1] !== " " });
    else col.cards.push({ text: line.slice(2), done: false });
  }
  return cols;
}

const OPEN = { class: "open" }, DONE = { class: "done" };

export function kanbanMarkup(b: Builder, cols: Column[]): Markup {
  if (!cols.length) return EMPTY;
  return b.el(
    "div",
    { class: "kanban" },
    join(
      cols.map((c) =>
        b.el(
          "div",
          { class: "kanban-column" },
          b.el("div", { class: "kanban-head" }, b.el("strong", null, c.title), " ", b.el("span", { class: "kanban-count" }, String(c.cards.length))),
          b.el("ul", null, join(c.cards.map((k) => b.el("li", k.done ? DONE : OPEN, `${k.done ? "☑" : "☐"} ${k.text}`)))),
        ),
      ),
    ),
  );
}

export interface TimelineItem {
  start: string;
  end?: string;
  content: string;
}

const DATE = /^\d{4}-\d{2}-\d{2}$/;

export function parseTimeline(text: string): TimelineItem[] {
  const items: Partial<TimelineItem>[] = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line.startsWith("- ")) {
      const rest = line.slice(2).trim();
      const kv = /^(date|start):\s*(.*)$/.exec(rest);
      if (kv) {
        items.push({ start: kv[2].trim() });
        continue;
      }
      const m = /^(\d{4}-\d{2}-\d{2})\s*:\s*(.*)$/.exec(rest);
      items.push(m ? { start: m[1], content: m[2].trim() } : {});
      continue;
    }
    const cur = items[items.length - 1];
    const kv = /^(end|content|title):\s*(.*)$/.exec(line);
    if (!cur || !kv) continue;
    if (kv[1] === "end") cur.end = kv[2].trim();
    else cur.content = kv[2].trim();
  }
  return items.filter((i): i is TimelineItem => !!i.start && DATE.test(i.start.slice(0, 10)) && !!i.content);
}
