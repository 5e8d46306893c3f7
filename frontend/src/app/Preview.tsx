// The rendered page: markdown-it with raw HTML off, every output through DOMPurify. Secret
// blocks are shown as cards elsewhere and never rendered here.
import { useMemo } from "react";
import MarkdownIt from "markdown-it";
import DOMPurify from "dompurify";
import { hiddenRegions, walkBody } from "../lib/blocks";

const md = new MarkdownIt({ html: false, linkify: true, breaks: false });

// Images only from our own origin or data URLs of raster types; SVG stays an <img>.
DOMPurify.addHook("uponSanitizeAttribute", (node, data) => {
  if (node.nodeName === "IMG" && data.attrName === "src") {
    const v = data.attrValue;
    const ok = v.startsWith("/") || /^data:image\/(png|jpeg|gif|webp|svg\+xml);base64,/i.test(v);
    if (!ok) data.keepAttr = false;
  }
});

export function withoutBlocks(body: string): string {
  const lines = walkBody(body);
  const roles = hiddenRegions(lines);
  return lines.map((l, i) => (roles[i] === "visible" ? l.text : roles[i] === "opening" ? "🔒 *secret*" : "")).join("\n");
}

export function renderMarkdown(body: string): string {
  return DOMPurify.sanitize(md.render(withoutBlocks(body)), {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ["style", "svg", "math", "iframe", "object", "embed", "form"],
  });
}

export function Preview({ text, fontSize }: { text: string; fontSize: number }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <article className="preview" style={{ fontSize }} data-testid="preview" dangerouslySetInnerHTML={{ __html: html }} />;
}
