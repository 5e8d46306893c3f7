// Markdown to sanitized HTML with the enabled extensions. markdown-it runs with raw HTML off
// and its page goes through DOMPurify; the blocks an extension draws itself are built as
// markup held to DOMPurify under only that extension's extra tags, and put into slots of the
// sanitized page. Library-backed blocks are left as marked source for the preview to draw
// once their library has loaded.
import MarkdownIt, { type StateBlock, type StateInline } from "markdown-it";
import footnote from "markdown-it-footnote";
import DOMPurify, { type Config, type DOMPurify as Purifier, type UponSanitizeAttributeHook, type NodeHook } from "dompurify";
import { hiddenRegions, parseLabel, walkBody } from "./blocks";
import { embedMarkup, EMBED_LINE } from "./ext/embeds";
import { kanbanMarkup, parseKanban } from "./ext/boards";
import { parseSheet, sheetMarkup } from "./ext/spreadsheet";
import { builder, esc, FRAME_POLICY, type Builder, type Markup } from "./ext/markup";

const BASE_FORBID = ["style", "svg", "math", "iframe", "object", "embed", "form"];
export const BASE_CONFIG: Config = { USE_PROFILES: { html: true }, FORBID_TAGS: BASE_FORBID };

// An extension's own sanitizer settings: the base ones plus only its extra tags.
export function extConfig(tags: string[], attrs: string[] = [], svg = false): Config {
  return {
    USE_PROFILES: svg ? { html: true, svg: true, svgFilters: true, mathMl: tags.includes("math") } : { html: true, mathMl: tags.includes("math") },
    FORBID_TAGS: BASE_FORBID.filter((t) => !tags.includes(t)),
    ADD_TAGS: tags,
    ADD_ATTR: attrs,
  };
}
const EMBED_CONFIG = extConfig(["iframe"], ["sandbox", "referrerpolicy", "loading", "allowfullscreen", "allow"]);

// Images only from our own origin or data URLs of raster types; SVG stays an <img>.
const imageSource: UponSanitizeAttributeHook = (node, data) => {
  if (node.nodeName === "IMG" && data.attrName === "src") {
    const v = data.attrValue;
    const ok = v.startsWith("/") || /^data:image\/(png|jpeg|gif|webp|svg\+xml);base64,/i.test(v);
    if (!ok) data.keepAttr = false;
  }
};
// Frames keep exactly the sandbox and referrer rules they were written with.
const framePolicy: NodeHook = (node) => {
  if (node.nodeName === "IFRAME") for (const [k, v] of Object.entries(FRAME_POLICY)) (node as Element).setAttribute(k, v);
};

// A DOMPurify of its own for one setting, with the preview's rules; the shared default
// instance stays as the library ships it. Built markup (ext/markup) holds no <img> and
// applies the frame rule itself; a new rule here must hold for it too.
export function purifier(config: Config): Purifier {
  const p = DOMPurify(window);
  p.setConfig(config);
  p.addHook("uponSanitizeAttribute", imageSource);
  p.addHook("afterSanitizeAttributes", framePolicy);
  return p;
}
const lazy = <T>(make: () => T) => {
  let v: T | undefined;
  return () => (v ??= make());
};
const pagePurifier = lazy(() => purifier(BASE_CONFIG));
// Blocks that add no tags are held to the page's own setting.
const pageMarkup = lazy(() => builder(pagePurifier()));
const embedMarkupBuilder = lazy(() => builder(purifier(EMBED_CONFIG)));

type MD = InstanceType<typeof MarkdownIt>;
type Rule = (tokens: any[], idx: number, options?: any, env?: any, self?: any) => string;

export { esc };

// Markdown's punctuation in a label stands for itself.
const literal = (s: string) => s.replace(/[!-/:-@[-`{-~]/g, "\\$&");

// The body with each secret block reduced to a line naming it by its label.
export function withoutBlocks(body: string): string {
  const lines = walkBody(body);
  const roles = hiddenRegions(lines);
  const named = (text: string) => `🔒 *${literal(parseLabel(text)?.trim() || "secret")}*`;
  return lines.map((l, i) => (roles[i] === "visible" ? l.text : roles[i] === "opening" ? named(l.text) : "")).join("\n");
}

// Answers the HTML for an image (it is sanitized with the page), or undefined for the plain one.
export type ImageHook = (src: string, alt: string) => string | undefined;

interface Env {
  [key: string]: unknown;
  slots: Markup[];
  strict: boolean;
  image?: ImageHook;
}
// A slot is a text mark between two noncharacters, which cost the page's pass nothing; should
// the sanitized page hold any such character not ours, the page is rendered again with
// elements for slots instead, which page text cannot forge.
const MARK = "\uFDD0", MARK_END = "\uFDD1";
const slot = (env: Env, m: Markup, inline = false) => {
  const n = env.slots.push(m) - 1;
  const tag = inline ? "span" : "div";
  return (env.strict ? `<${tag} data-ext-slot="${n}"></${tag}>` : MARK + n + MARK_END) + (inline ? "" : "\n");
};

export const CALLOUTS: Record<string, string> = {
  note: "✏️", tip: "💡", warning: "⚠️", danger: "⛔", info: "ℹ️", success: "✅", question: "❓", quote: "❝", example: "📋", bug: "🐞",
};

const DRAWN: Record<string, string> = { mermaid: "mermaid", chart: "charts", dot: "graphviz", graphviz: "graphviz", timeline: "timelines", abc: "music", music: "music" };

function callouts(md: MD) {
  md.core.ruler.before("inline", "callouts", (state: any) => {
    const t = state.tokens;
    for (let i = 0; i < t.length; i++) {
      if (t[i].type !== "blockquote_open" || t[i + 1]?.type !== "paragraph_open" || t[i + 2]?.type !== "inline") continue;
      const m = /^\s*\[!(\w+)\]([^\n]*)(?:\n([\s\S]*))?$/.exec(t[i + 2].content);
      if (!m || !(m[1].toLowerCase() in CALLOUTS)) continue;
      const type = m[1].toLowerCase();
      let depth = 0, close = -1;
      for (let j = i; j < t.length; j++) {
        if (t[j].type === "blockquote_open") depth++;
        else if (t[j].type === "blockquote_close" && --depth === 0) {
          close = j;
          break;
        }
      }
      if (close < 0) continue;
      t[i].tag = t[close].tag = "div";
      t[i].attrSet("class", `callout callout-${type}`);
      t[i].attrSet("data-callout", type);
      const title = new state.Token("callout_title", "", 0);
      title.meta = { type, title: m[2].trim() || type[0].toUpperCase() + type.slice(1) };
      const body = m[3] ?? "";
      if (body.trim()) t[i + 2].content = body;
      else t.splice(i + 1, 3);
      t.splice(i + 1, 0, title);
    }
  });
  md.renderer.rules.callout_title = ((tokens: any[], idx: number, _o: unknown, env: Env) => {
    const b = pageMarkup(), { type, title } = tokens[idx].meta;
    return slot(env, b.el("div", { class: "callout-title" }, b.el("span", { class: "callout-icon" }, CALLOUTS[type]), ` ${title}`));
  }) as Rule;
}

function wikilinks(md: MD) {
  md.inline.ruler.before("link", "wikilink", (state: StateInline, silent: boolean) => {
    const src = state.src, pos = state.pos;
    if (src.charCodeAt(pos) !== 0x5b || src.charCodeAt(pos + 1) !== 0x5b) return false;
    const end = src.indexOf("]]", pos + 2);
    if (end < 0) return false;
    const inside = src.slice(pos + 2, end);
    if (!inside.trim() || inside.includes("\n") || inside.includes("[") || inside.trim().toLowerCase() === "toc") return false;
    if (!silent) {
      const bar = inside.indexOf("|");
      const title = (bar < 0 ? inside : inside.slice(0, bar)).trim();
      const text = bar < 0 ? title : inside.slice(bar + 1).trim() || title;
      const tok = state.push("wikilink", "a", 0);
      tok.meta = { title, text };
    }
    state.pos = end + 2;
    return true;
  });
  md.renderer.rules.wikilink = ((tokens: any[], idx: number, _o: unknown, env: Env) => {
    const { title, text } = tokens[idx].meta;
    return slot(env, pageMarkup().el("a", { href: "#", class: "wikilink", "data-wikilink": title }, text), true);
  }) as Rule;
}

const headingText = (inline: any): string =>
  (inline?.children ?? []).map((c: any) => (c.type === "text" || c.type === "code_inline" ? c.content : c.children ? headingText(c) : "")).join("");

function toc(md: MD) {
  md.block.ruler.before("paragraph", "toc", (state: StateBlock, start: number, _end: number, silent: boolean) => {
    const line = state.src.slice(state.bMarks[start] + state.tShift[start], state.eMarks[start]);
    if (line.trim().toLowerCase() !== "[[toc]]") return false;
    if (!silent) state.push("toc_placeholder", "nav", 0);
    state.line = start + 1;
    return true;
  });
  // Every heading gets an id from its text; each placeholder lists them all.
  md.core.ruler.push("toc_ids", (state: any) => {
    const t = state.tokens;
    const heads: { tag: string; id: string; text: string }[] = [];
    for (let i = 0; i < t.length; i++) {
      if (t[i].type !== "heading_open") continue;
      const text = headingText(t[i + 1]);
      const id = headingId(text);
      t[i].attrSet("data-heading-id", id);
      heads.push({ tag: t[i].tag, id, text });
    }
    for (const tok of t) if (tok.type === "toc_placeholder") tok.meta = { heads };
  });
  md.renderer.rules.toc_placeholder = ((tokens: any[], idx: number, _o: unknown, env: Env) => slot(env, tocMarkup(pageMarkup(), tokens[idx].meta?.heads ?? []))) as Rule;
}

function tocMarkup(b: Builder, heads: { tag: string; id: string; text: string }[]): Markup {
  if (!heads.length) return b.el("nav", { class: "toc" }, b.el("p", null, "Generating table of contents…"));
  const items = heads.map((h) => b.el("li", { class: `toc-${h.tag}` }, b.el("a", { href: `#${h.id}` }, h.text)));
  return b.el("nav", { class: "toc" }, b.el("p", { class: "toc-title" }, "Table of Contents"), b.el("ul", null, ...items));
}

// Rules at the top level split the page into slides when at least two parts have content.
function slides(md: MD) {
  md.core.ruler.push("slides", (state: any) => {
    const parts: any[][] = [[]];
    for (const tok of state.tokens) {
      if (tok.type === "hr" && tok.level === 0) parts.push([]);
      else parts[parts.length - 1].push(tok);
    }
    const filled = parts.filter((p) => p.length);
    if (filled.length < 2) return;
    const out: any[] = [new state.Token("present_button", "button", 0)];
    filled.forEach((p, i) => {
      const open = new state.Token("slide_open", "section", 1);
      open.meta = { n: i + 1, of: filled.length };
      out.push(open, ...p, new state.Token("slide_close", "section", -1));
    });
    state.tokens = out;
  });
  md.renderer.rules.present_button = (() => '<button class="present" data-present="">▶ Present</button>\n') as Rule;
  md.renderer.rules.slide_open = ((tokens: any[], idx: number, _o: unknown, env: Env) =>
    '<section class="slide">' + slot(env, pageMarkup().el("div", { class: "slide-counter" }, `Slide ${tokens[idx].meta.n} / ${tokens[idx].meta.of}`))) as Rule;
  md.renderer.rules.slide_close = (() => "</section>\n") as Rule;
}

function embeds(md: MD) {
  md.block.ruler.before("paragraph", "embed", (state: StateBlock, start: number, _end: number, silent: boolean) => {
    if (state.sCount[start] - state.blkIndent >= 4) return false;
    const line = state.src.slice(state.bMarks[start] + state.tShift[start], state.eMarks[start]).trim();
    const m = EMBED_LINE.exec(line);
    if (!m) return false;
    if (!silent) state.push("embed", "div", 0).meta = { type: m[1], url: m[2] };
    state.line = start + 1;
    return true;
  });
  md.renderer.rules.embed = ((tokens: any[], idx: number, _o: unknown, env: Env) =>
    slot(env, embedMarkup(embedMarkupBuilder(), tokens[idx].meta.type, tokens[idx].meta.url))) as Rule;
}

// The footnote plugin's references and back links, as it writes them, built as markup.
function footnoteLinks(md: MD) {
  const r = md.renderer.rules;
  const names = (tokens: any[], idx: number, options: any, env: Env, self: any) => {
    const id = r.footnote_anchor_name!(tokens, idx, options, env as any, self);
    return { id, sub: tokens[idx].meta.subId > 0 ? `${id}:${tokens[idx].meta.subId}` : id };
  };
  r.footnote_ref = ((tokens: any[], idx: number, options: any, env: Env, self: any) => {
    const { id, sub } = names(tokens, idx, options, env, self), b = pageMarkup();
    const caption = r.footnote_caption!(tokens, idx, options, env as any, self);
    return slot(env, b.el("sup", { class: "footnote-ref" }, b.el("a", { href: `#fn${id}`, id: `fnref${sub}` }, caption)), true);
  }) as Rule;
  r.footnote_anchor = ((tokens: any[], idx: number, options: any, env: Env, self: any) =>
    " " + slot(env, pageMarkup().el("a", { href: `#fnref${names(tokens, idx, options, env, self).sub}`, class: "footnote-backref" }, "\u21a9\uFE0E"), true)) as Rule;
}

// "$...$" inline and "$$...$$" blocks, kept as source for the math library.
function math(md: MD) {
  md.inline.ruler.after("escape", "math_inline", (state: StateInline, silent: boolean) => {
    const src = state.src, pos = state.pos;
    if (src[pos] !== "$") return false;
    const display = src[pos + 1] === "$";
    const open = display ? 2 : 1;
    if (!display && (src[pos + 1] === undefined || /\s/.test(src[pos + 1]))) return false;
    let end = pos + open;
    for (;;) {
      end = src.indexOf(display ? "$$" : "$", end);
      if (end < 0) return false;
      if (src[end - 1] === "\\") {
        end++;
        continue;
      }
      break;
    }
    const tex = src.slice(pos + open, end);
    if (!tex.trim() || (!display && (/\s/.test(src[end - 1]) || /\d/.test(src[end + 1] ?? "")))) return false;
    if (!silent) state.push("math", "span", 0).meta = { tex, display };
    state.pos = end + open;
    return true;
  });
  md.block.ruler.before("fence", "math_block", (state: StateBlock, start: number, endLine: number, silent: boolean) => {
    if (state.sCount[start] - state.blkIndent >= 4) return false;
    const first = state.src.slice(state.bMarks[start] + state.tShift[start], state.eMarks[start]);
    if (!first.startsWith("$$")) return false;
    let rest = first.slice(2);
    let tex = "";
    let line = start;
    if (rest.trimEnd().endsWith("$$") && rest.trim().length >= 2) {
      tex = rest.trimEnd().slice(0, -2);
    } else {
      const parts = [rest];
      let closed = false;
      for (line = start + 1; line < endLine; line++) {
        const l = state.src.slice(state.bMarks[line] + state.tShift[line], state.eMarks[line]);
        if (l.trimEnd().endsWith("$$")) {
          parts.push(l.trimEnd().slice(0, -2));
          closed = true;
          break;
        }
        parts.push(l);
      }
      if (!closed) return false;
      tex = parts.join("\n").trim();
    }
    if (silent) return true;
    state.push("math", "div", 0).meta = { tex, display: true, block: true };
    state.line = line + 1;
    return true;
  });
  md.renderer.rules.math = ((tokens: any[], idx: number, _o: unknown, env: Env) => {
    const { tex, display, block } = tokens[idx].meta;
    const m = pageMarkup().el(block ? "div" : "span", { class: display ? "math math-display" : "math", "data-tex": tex }, display ? `$$${tex}$$` : `$${tex}$`);
    return slot(env, m, !block);
  }) as Rule;
}

function fences(md: MD, on: Set<string>) {
  const plain = md.renderer.rules.fence!;
  md.renderer.rules.fence = ((tokens: any[], idx: number, options: any, env: Env, self: any) => {
    const lang = tokens[idx].info.trim().split(/\s+/)[0].toLowerCase();
    const text = tokens[idx].content;
    if ((lang === "spreadsheet" || lang === "csv") && on.has("spreadsheets")) {
      const sheet = parseSheet(text);
      if (sheet) return slot(env, sheetMarkup(pageMarkup(), sheet));
    } else if (lang === "kanban" && on.has("kanban")) {
      return slot(env, kanbanMarkup(pageMarkup(), parseKanban(text)));
    } else if (DRAWN[lang] && on.has(DRAWN[lang])) {
      const b = pageMarkup();
      return slot(env, b.el("div", { class: "ext-block", "data-ext": DRAWN[lang] }, b.el("pre", { class: "ext-source" }, b.el("code", null, text))));
    }
    return plain(tokens, idx, options, env as any, self);
  }) as Rule;
}

function images(md: MD) {
  const plain = md.renderer.rules.image!;
  md.renderer.rules.image = ((tokens: any[], idx: number, options: any, env: Env, self: any) => {
    const t = tokens[idx];
    const html = env.image?.(t.attrGet("src") ?? "", self.renderInlineAsText(t.children ?? [], options, env));
    return html ?? plain(tokens, idx, options, env as any, self);
  }) as Rule;
}

const instances = new Map<string, MD>();
function instance(on: Set<string>): MD {
  const key = [...on].sort().join(",");
  let md = instances.get(key);
  if (md) return md;
  md = new MarkdownIt({ html: false, linkify: true, breaks: false });
  if (on.has("math")) md.use(math);
  if (on.has("callouts")) md.use(callouts);
  if (on.has("toc")) md.use(toc);
  if (on.has("wikilinks")) md.use(wikilinks);
  if (on.has("footnotes")) md.use(footnote).use(footnoteLinks);
  if (on.has("embeds")) md.use(embeds);
  md.use(fences, on);
  md.use(images);
  if (on.has("presentations")) md.use(slides);
  instances.set(key, md);
  return md;
}

export function headingId(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9_ \-]/g, "")
    .replace(/ +/g, "-");
}

// The page through DOMPurify, then each slot filled with its block and each heading given
// its id, in one pass. Only the renderer writes the heading attribute: raw HTML is off, and
// page text in the sanitized string has its quotes escaped.
const FILL = /\uFDD0(\d+)\uFDD1|<h([1-6]) data-heading-id="([a-z0-9_-]*)">|[\uFDD0\uFDD1]/g;
const FILL_STRICT = /<(?:div|span) data-ext-slot="(\d+)"><\/(?:div|span)>|<h([1-6]) data-heading-id="([a-z0-9_-]*)">/g;

function render(text: string, on: Set<string>, strict: boolean, image?: ImageHook): string | null {
  const env: Env = { slots: [], strict, image };
  const html = pagePurifier().sanitize(instance(on).render(text, env as any)) as unknown as string;
  let next = 0, forged = false;
  const out = html.replace(strict ? FILL_STRICT : FILL, (_m, n: string | undefined, level: string | undefined, id: string) => {
    if (level) return `<h${level} id="${id}">`;
    if (n === undefined || Number(n) !== next++) forged = true;
    return env.slots[Number(n)]?.html ?? "";
  });
  return strict || (!forged && next === env.slots.length) ? out : null;
}

export function renderMarkdown(body: string, on: Set<string>, image?: ImageHook): string {
  const text = withoutBlocks(body);
  return render(text, on, false, image) ?? render(text, on, true, image)!;
}
