// Secret values hidden in the editor's view, as the cards hide them: each block's values show
// as dots until the user reveals the block (its Show button, or moving the cursor into it) and
// hide again the auto-hide time after the last such act. A cursor merely resting in a block, as
// when a page opens, reveals nothing. Only the view changes; the document keeps every character.
import { Facet, StateEffect, StateField, Transaction, type EditorState, type Extension, type Range } from "@codemirror/state";
import { Decoration, EditorView, ViewPlugin, WidgetType, type DecorationSet, type ViewUpdate } from "@codemirror/view";
import { hiddenRegions, trim, walkBody } from "./blocks";

export interface MaskedBlock {
  from: number; // start of the ":::secret[" line
  headEnd: number; // end of that line's text
  to: number; // end of the closing line, or of the text when none follows
  values: { from: number; to: number }[]; // what is hidden: each field's value, or a bare line
}

// The blocks by the same walk the cards and the back end use; a key before a colon stays in
// view, as on the cards.
export function maskedBlocks(text: string): MaskedBlock[] {
  const lines = walkBody(text);
  const roles = hiddenRegions(lines);
  const out: MaskedBlock[] = [];
  let cur: MaskedBlock | null = null;
  lines.forEach((l, i) => {
    const role = roles[i];
    if (role === "opening") {
      cur = { from: l.start, headEnd: l.end, to: text.length, values: [] };
      out.push(cur);
    } else if (role === "hidden" && cur) {
      const lead = l.text.length - l.text.replace(/^\s+/, "").length;
      const t = trim(l.text);
      if (!t) return;
      const colon = t.indexOf(":");
      let from = l.start + lead;
      if (colon >= 1) {
        from += colon + 1;
        while (from < l.end && /\s/.test(text[from])) from++;
      }
      const to = l.start + lead + t.length;
      if (to > from) cur.values.push({ from, to });
    } else if (role === "closing" && cur) {
      cur.to = l.end;
      cur = null;
    }
  });
  return out;
}

// Seconds a revealed block stays in view once nothing holds it.
export const secretAutoHide = Facet.define<number, number>({ combine: (v) => (v.length ? v[v.length - 1] : 30) });

const reveal = StateEffect.define<number>({ map: (p, ch) => ch.mapPos(p, 1) });
const conceal = StateEffect.define<number>({ map: (p, ch) => ch.mapPos(p, 1) });
const tick = StateEffect.define<null>();

interface Mask {
  blocks: MaskedBlock[];
  // Revealed blocks by their first offset, with the time of the last act that kept them shown.
  shown: Map<number, number>;
}

// The block the cursor's moving end is in; a selection that only spans a block does not count.
const holds = (b: MaskedBlock, state: EditorState) => state.selection.ranges.some((r) => r.head >= b.from && r.head <= b.to);

function next(prev: Mask | null, state: EditorState, tr?: Transaction): Mask {
  const now = Date.now();
  const blocks = !prev || tr?.docChanged ? maskedBlocks(state.doc.toString()) : prev.blocks;
  const shown = new Map<number, number>();
  if (prev) for (const [p, since] of prev.shown) shown.set(tr?.docChanged ? tr.changes.mapPos(p, 1) : p, since);
  const seconds = state.facet(secretAutoHide);
  for (const e of tr?.effects ?? []) {
    if (e.is(reveal)) shown.set(e.value, now);
    else if (e.is(conceal)) shown.delete(e.value);
    else if (e.is(tick)) for (const [p, since] of shown) if (now - since >= seconds * 1000) shown.delete(p);
  }
  const starts = new Set(blocks.map((b) => b.from));
  for (const p of [...shown.keys()]) if (!starts.has(p)) shown.delete(p);
  // Only the user's own keys and pointer move into a block; a selection set by the program
  // (the page opening, a text replaced from outside, a range selected for conversion) does not.
  if (tr && tr.annotation(Transaction.userEvent) !== undefined)
    for (const b of blocks) if (holds(b, state)) shown.set(b.from, now);
  return { blocks, shown };
}

class Dots extends WidgetType {
  eq() {
    return true;
  }
  toDOM() {
    const s = document.createElement("span");
    s.className = "cm-secret-dots";
    s.textContent = "••••••••";
    s.setAttribute("aria-label", "hidden value");
    return s;
  }
}

class Toggle extends WidgetType {
  constructor(
    readonly at: number,
    readonly open: boolean,
  ) {
    super();
  }
  eq(o: Toggle) {
    return o.at === this.at && o.open === this.open;
  }
  toDOM(view: EditorView) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "cm-secret-toggle";
    b.textContent = this.open ? "Hide" : "Show";
    b.setAttribute("aria-label", this.open ? "Hide this secret's values" : "Show this secret's values");
    // Pressed without moving the cursor, so the press is not also a move into the block.
    b.addEventListener("mousedown", (e) => e.preventDefault());
    b.addEventListener("click", (e) => {
      e.preventDefault();
      view.dispatch({ effects: (this.open ? conceal : reveal).of(this.at) });
    });
    return b;
  }
  ignoreEvent() {
    return true;
  }
}

const dots = Decoration.replace({ widget: new Dots() });

function decorations(m: Mask): DecorationSet {
  const ranges: Range<Decoration>[] = [];
  for (const b of m.blocks) {
    const open = m.shown.has(b.from);
    ranges.push(Decoration.widget({ widget: new Toggle(b.from, open), side: 1 }).range(b.headEnd));
    if (!open) for (const v of b.values) ranges.push(dots.range(v.from, v.to));
  }
  return Decoration.set(ranges, true);
}

const mask = StateField.define<Mask>({
  create: (state) => next(null, state),
  update: (m, tr) => (tr.docChanged || tr.selection || tr.effects.length ? next(m, tr.state, tr) : m),
  provide: (f) => EditorView.decorations.from(f, decorations),
});

// Wakes the field when the next countdown ends.
const timer = ViewPlugin.fromClass(
  class {
    t: ReturnType<typeof setTimeout> | null = null;
    constructor(readonly view: EditorView) {
      this.plan();
    }
    update(u: ViewUpdate) {
      if (u.state.field(mask) !== u.startState.field(mask) || u.state.facet(secretAutoHide) !== u.startState.facet(secretAutoHide)) this.plan();
    }
    plan() {
      if (this.t) clearTimeout(this.t);
      this.t = null;
      const m = this.view.state.field(mask);
      const ms = this.view.state.facet(secretAutoHide) * 1000;
      let first = Infinity;
      for (const since of m.shown.values()) first = Math.min(first, since + ms);
      if (first === Infinity) return;
      this.t = setTimeout(() => this.view.dispatch({ effects: tick.of(null) }), Math.max(0, first - Date.now()));
    }
    destroy() {
      if (this.t) clearTimeout(this.t);
    }
  },
);

// The value ranges the view hides now.
export function hiddenValues(state: EditorState): { from: number; to: number }[] {
  const m = state.field(mask);
  return m.blocks.filter((b) => !m.shown.has(b.from)).flatMap((b) => b.values);
}

export function secretMask(): Extension {
  return [mask, timer];
}
