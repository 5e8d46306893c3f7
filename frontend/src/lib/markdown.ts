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

interface Env {
  [key: string]: unknown;
  slots: { html: string; config: Config }[];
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

function toc(md: MD) {
  md.block.ruler.before("paragraph", "toc", (state: StateBlock, start: number, _end: number, silent: boolean) => {
    const line = state.src.slice(state.bMarks[start] + state.tShift[start], state.eMarks[start]);
    if (line.trim().toLowerCase() !== "[[toc]]") return false;
    if (!silent) state.push("toc_placeholder", "nav", 0);
    state.line = start + 1;
    return true;
  });
  md.renderer.rules.toc_placeholder = () => '<nav class="toc" data-toc=""><p>Generating table of contents…</p></nav>\n';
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
      if (sheet) return slot(env, sheetHtml(sheet), BASE_CONFIG);
    } else if (lang === "kanban" && on.has("kanban")) {
      return slot(env, kanbanHtml(parseKanban(text)), BASE_CONFIG);
    } else if (DRAWN[lang] && on.has(DRAWN[lang])) {
      return `<div class="ext-block" data-ext="${DRAWN[lang]}"><pre class="ext-source"><code>${esc(text)}</code></pre></div>\n`;
    }
    return plain(tokens, idx, options, env as any, self);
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
  instances.set(key, md);
  return md;
}

export function headingId(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9_ \-]/g, "")
    .replace(/ +/g, "-");
}

function tableOfContents(root: DocumentFragment) {
  const navs = root.querySelectorAll("nav[data-toc]");
  const heads = [...root.querySelectorAll("h1, h2, h3, h4, h5, h6")];
  for (const h of heads) h.id = headingId(h.textContent ?? "");
  if (!heads.length) return;
  for (const nav of navs) {
    const doc = nav.ownerDocument;
    nav.textContent = "";
    const title = doc.createElement("p");
    title.className = "toc-title";
    title.textContent = "Table of Contents";
    const list = doc.createElement("ul");
    for (const h of heads) {
      const li = doc.createElement("li");
      li.className = `toc-${h.tagName.toLowerCase()}`;
      const a = doc.createElement("a");
      a.href = `#${h.id}`;
      a.textContent = h.textContent;
      li.append(a);
      list.append(li);
    }
    nav.append(title, list);
  }
}

function slides(root: DocumentFragment) {
  const parts: Node[][] = [[]];
  for (const n of [...root.childNodes]) {
    if (n.nodeName === "HR") parts.push([]);
    else parts[parts.length - 1].push(n);
  }
  const filled = parts.filter((p) => p.some((n) => n.nodeType === 1 || (n.textContent ?? "").trim()));
  if (filled.length < 2) return;
  const doc = root.ownerDocument!;
  root.textContent = "";
  const present = doc.createElement("button");
  present.className = "present";
  present.setAttribute("data-present", "");
  present.textContent = "▶ Present";
  root.append(present);
  filled.forEach((p, i) => {
    const s = doc.createElement("section");
    s.className = "slide";
    const counter = doc.createElement("div");
    counter.className = "slide-counter";
    counter.textContent = `Slide ${i + 1} / ${filled.length}`;
    s.append(counter, ...p);
    root.append(s);
  });
}

export function renderMarkdown(body: string, on: Set<string>): string {
  const env: Env = { slots: [] };
  const raw = instance(on).render(withoutBlocks(body), env as any);
  const frag = DOMPurify.sanitize(raw, { ...BASE_CONFIG, RETURN_DOM_FRAGMENT: true }) as DocumentFragment;
  for (const el of frag.querySelectorAll("div[data-ext-slot]")) {
    const s = env.slots[Number(el.getAttribute("data-ext-slot"))];
    if (!s) {
      el.remove();
      continue;
    }
    el.removeAttribute("data-ext-slot");
    el.className = "ext-slot";
    el.innerHTML = DOMPurify.sanitize(s.html, s.config) as unknown as string;
  }
  if (on.has("toc")) tableOfContents(frag);
  if (on.has("presentations")) slides(frag);
  const box = frag.ownerDocument!.createElement("div");
  box.append(frag);
  return box.innerHTML;
}
