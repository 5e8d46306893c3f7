// Markdown to sanitized HTML with the enabled extensions. markdown-it runs with raw HTML off;
// each extension's own output is sanitized on its own with only its extra tags, then put
// into a slot of the sanitized page. Library-backed blocks are left as marked source for the
// preview to draw once their library has loaded.
import MarkdownIt, { type StateBlock, type StateInline } from "markdown-it";
import footnote from "markdown-it-footnote";
import DOMPurify, { type Config } from "dompurify";
import { hiddenRegions, walkBody } from "./blocks";
import { embedHtml, EMBED_LINE } from "./ext/embeds";
import { kanbanHtml, parseKanban } from "./ext/boards";
import { parseSheet, sheetHtml } from "./ext/spreadsheet";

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
DOMPurify.addHook("uponSanitizeAttribute", (node, data) => {
  if (node.nodeName === "IMG" && data.attrName === "src") {
    const v = data.attrValue;
    const ok = v.startsWith("/") || /^data:image\/(png|jpeg|gif|webp|svg\+xml);base64,/i.test(v);
    if (!ok) data.keepAttr = false;
  }
});
// Frames keep exactly the sandbox and referrer rules they were written with.
DOMPurify.addHook("afterSanitizeAttributes", (node) => {
  if (node.nodeName === "IFRAME") {
    node.setAttribute("sandbox", "allow-scripts allow-popups");
    node.setAttribute("referrerpolicy", "no-referrer");
    node.setAttribute("loading", "lazy");
  }
});

type MD = InstanceType<typeof MarkdownIt>;
type Rule = (tokens: any[], idx: number, options?: any, env?: any, self?: any) => string;

export const esc = (s: string) => s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

export function withoutBlocks(body: string): string {
  const lines = walkBody(body);
  const roles = hiddenRegions(lines);
  return lines.map((l, i) => (roles[i] === "visible" ? l.text : roles[i] === "opening" ? "🔒 *secret*" : "")).join("\n");
}

// Answers the HTML for an image (it is sanitized with the page), or undefined for the plain one.
export type ImageHook = (src: string, alt: string) => string | undefined;

interface Env {
  [key: string]: unknown;
  slots: { html: string; config: Config }[];
  image?: ImageHook;
}
const slot = (env: Env, html: string, config: Config) => {
  env.slots.push({ html, config });
  return `<div data-ext-slot="${env.slots.length - 1}"></div>`;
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
  md.renderer.rules.callout_title = ((tokens: any[], idx: number) =>
    `<div class="callout-title"><span class="callout-icon">${CALLOUTS[tokens[idx].meta.type]}</span> ${esc(tokens[idx].meta.title)}</div>\n`) as Rule;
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
  md.renderer.rules.wikilink = ((tokens: any[], idx: number) =>
    `<a href="#" class="wikilink" data-wikilink="${esc(tokens[idx].meta.title)}">${esc(tokens[idx].meta.text)}</a>`) as Rule;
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
  md.renderer.rules.toc_placeholder = ((tokens: any[], idx: number) => {
    const heads: { tag: string; id: string; text: string }[] = tokens[idx].meta?.heads ?? [];
    if (!heads.length) return '<nav class="toc"><p>Generating table of contents…</p></nav>\n';
    const items = heads.map((h) => `<li class="toc-${h.tag}"><a href="#${esc(h.id)}">${esc(h.text)}</a></li>`).join("");
    return `<nav class="toc"><p class="toc-title">Table of Contents</p><ul>${items}</ul></nav>\n`;
  }) as Rule;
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
  md.renderer.rules.slide_open = ((tokens: any[], idx: number) =>
    `<section class="slide"><div class="slide-counter">Slide ${tokens[idx].meta.n} / ${tokens[idx].meta.of}</div>\n`) as Rule;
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
  md.renderer.rules.embed = ((tokens: any[], idx: number, _o: unknown, env: Env) => slot(env, embedHtml(tokens[idx].meta.type, tokens[idx].meta.url), EMBED_CONFIG)) as Rule;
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
  md.renderer.rules.math = ((tokens: any[], idx: number) => {
    const { tex, display, block } = tokens[idx].meta;
    const tag = block ? "div" : "span";
    return `<${tag} class="math${display ? " math-display" : ""}" data-tex="${esc(tex)}">${esc(display ? `$$${tex}$$` : `$${tex}$`)}</${tag}>`;
  }) as Rule;
}

function fences(md: MD, on: Set<string>) {
  const plain = md.renderer.rules.fence!;
  md.renderer.rules.fence = ((tokens: any[], idx: number, options: any, env: Env, self: any) => {
    const lang = tokens[idx].info.trim().split(/\s+/)[0].toLowerCase();
    const text = tokens[idx].content;
    if ((lang === "spreadsheet" || lang === "csv") && on.has("spreadsheets")) {
      const sheet = parseSheet(text);
      if (sheet) return sheetHtml(sheet); // no extra tags: the page's own pass sanitizes it
    } else if (lang === "kanban" && on.has("kanban")) {
      return kanbanHtml(parseKanban(text));
    } else if (DRAWN[lang] && on.has(DRAWN[lang])) {
      return `<div class="ext-block" data-ext="${DRAWN[lang]}"><pre class="ext-source"><code>${esc(text)}</code></pre></div>\n`;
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
  if (on.has("footnotes")) md.use(footnote);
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

const CUT = '<hr data-ext-cut="">';

export function renderMarkdown(body: string, on: Set<string>, image?: ImageHook): string {
  const env: Env = { slots: [], image };
  const raw = instance(on).render(withoutBlocks(body), env as any);
  let html = DOMPurify.sanitize(raw, BASE_CONFIG) as unknown as string;
  // One sanitizer pass per extension setting, cut apart again at a marker no page can write.
  const parts: string[] = [];
  const groups = new Map<Config, number[]>();
  env.slots.forEach((s, i) => groups.set(s.config, [...(groups.get(s.config) ?? []), i]));
  for (const [config, ids] of groups) {
    const clean = (DOMPurify.sanitize(ids.map((i) => env.slots[i].html).join(CUT), config) as unknown as string).split(CUT);
    ids.forEach((id, k) => (parts[id] = clean.length === ids.length ? clean[k] : ""));
  }
  html = html.replace(/<div data-ext-slot="(\d+)"><\/div>/g, (_m, i) => `<div class="ext-slot">${parts[Number(i)] ?? ""}</div>`);
  return html.replace(/<h([1-6]) data-heading-id="([a-z0-9_-]*)">/g, '<h$1 id="$2">');
}
