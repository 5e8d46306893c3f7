// Markup an extension draws itself, held to what DOMPurify keeps under that extension's own
// settings, without a parse and walk of every element: DOMPurify judges each tag once and
// every attribute value each time, and text is escaped, so page text never becomes markup.
import type { DOMPurify } from "dompurify";

export class Markup {
  constructor(readonly html: string) {}
}
export type Child = Markup | string | false | null | undefined;

export const esc = (s: string) => s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

// Elements the HTML parser reads apart from their markup (void, raw text, foreign content,
// forms): never built, so a built string parses back to the tree it was built as. A frame is
// built empty.
const SPECIAL = new Set([
  "area", "base", "br", "col", "embed", "frame", "hr", "image", "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr",
  "iframe", "math", "noembed", "noframes", "noscript", "object", "option", "optgroup", "plaintext", "script", "select", "style", "svg",
  "template", "textarea", "title", "xmp", "form", "button",
]);
const NAME = /^[a-z][a-z0-9-]*$/;

// Frames keep exactly these, whatever they were written with (the page purifiers' rule too).
export const FRAME_POLICY: Record<string, string> = { sandbox: "allow-scripts allow-popups", referrerpolicy: "no-referrer", loading: "lazy" };

// Where the parser accepts each table part, for the one-time tag check.
const CONTEXT: Record<string, [string, string]> = {
  td: ["<table><tbody><tr>", "</tr></tbody></table>"],
  th: ["<table><tbody><tr>", "</tr></tbody></table>"],
  tr: ["<table><tbody>", "</tbody></table>"],
  thead: ["<table>", "</table>"],
  tbody: ["<table>", "</table>"],
  tfoot: ["<table>", "</table>"],
  caption: ["<table>", "</table>"],
};

export interface Builder {
  el(tag: string, attrs: Record<string, string> | null, ...children: Child[]): Markup;
}

export const EMPTY = new Markup("");

export function builder(purify: DOMPurify): Builder {
  const tags = new Map<string, boolean>();
  const keeps = (tag: string) => {
    let ok = tags.get(tag);
    if (ok === undefined) {
      const [open, close] = CONTEXT[tag] ?? ["", ""];
      const t = document.createElement("template");
      t.innerHTML = purify.sanitize(`${open}<${tag} data-markup-probe=""></${tag}>${close}`) as unknown as string;
      tags.set(tag, (ok = t.content.querySelector(`${tag}[data-markup-probe]`) !== null));
    }
    return ok;
  };
  return {
    el(tag, attrs, ...children) {
      if (!NAME.test(tag) || (SPECIAL.has(tag) && !(tag === "iframe" && children.length === 0))) throw new Error(`markup cannot hold <${tag}>`);
      // DOMPurify would keep the content of a refused element; dropping it all is stricter.
      if (!keeps(tag)) return EMPTY;
      let h = "<" + tag;
      const all = tag === "iframe" ? { ...attrs, ...FRAME_POLICY } : attrs;
      for (const name in all) {
        if (!NAME.test(name)) throw new Error(`markup cannot hold the attribute ${name}`);
        const value = name === "value" ? all[name] : all[name].trim();
        if (purify.isValidAttribute(tag, name, value)) h += ` ${name}="${esc(value)}"`;
      }
      h += ">";
      for (const c of children) if (c) h += c instanceof Markup ? c.html : esc(c);
      return new Markup(h + `</${tag}>`);
    },
  };
}

export const join = (parts: Markup[]): Markup => new Markup(parts.map((p) => p.html).join(""));
