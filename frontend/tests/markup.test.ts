import { describe, expect, it } from "vitest";
import { BASE_CONFIG, extConfig, purifier, renderMarkdown } from "../src/lib/markdown";
import { builder } from "../src/lib/ext/markup";
import { enabledExtensions } from "../src/lib/ext/registry";
import { kanbanMarkup, parseKanban } from "../src/lib/ext/boards";
import { parseSheet, sheetMarkup } from "../src/lib/ext/spreadsheet";
import { embedMarkup } from "../src/lib/ext/embeds";

const HOSTILE = [
  '<img src=x onerror="alert(1)">',
  "<script>alert(2)</script>",
  '"><svg onload=alert(3)>',
  "' onmouseover='alert(4)",
  "</style><script>alert(5)</script>",
  "--!><img src=x onerror=alert(6)>",
  "&lt;b&gt; &amp; &#60;",
  "<!-- x --> ]]> <![CDATA[ y ]]>",
  "javascript:alert(7)",
];
const page = purifier(BASE_CONFIG);
const frames = purifier(extConfig(["iframe"], ["sandbox", "referrerpolicy", "loading", "allowfullscreen", "allow"]));
const b = builder(page);
const f = builder(frames);
// What DOMPurify makes of a string, against the string itself, both read back as DOM.
const same = (purify: typeof page, html: string) => {
  const a = document.createElement("div"), c = document.createElement("div");
  a.innerHTML = html;
  c.innerHTML = purify.sanitize(html) as unknown as string;
  return [a.innerHTML, c.innerHTML];
};

describe("markup built by the extensions", () => {
  it.each(HOSTILE)("is left unchanged by DOMPurify under the extension's setting: %s", (evil) => {
    const sheet = parseSheet(`${evil}, 10\n=A1/0, =B1*2\n${evil.replace(/,/g, ";")}, 1`)!;
    const built = [
      [page, sheetMarkup(b, sheet).html],
      [page, kanbanMarkup(b, parseKanban(`## ${evil}\n- [x] ${evil}\n- ${evil}`)).html],
      [page, b.el("a", { href: "#", class: "wikilink", "data-wikilink": evil }, evil).html],
      [page, b.el("span", { class: "math", "data-tex": evil }, evil).html],
      [frames, embedMarkup(f, evil, "https://codepen.io/" + encodeURIComponent(evil)).html],
      [frames, embedMarkup(f, "x", evil).html],
    ] as const;
    for (const [purify, html] of built) {
      const [mine, theirs] = same(purify, html);
      expect(mine).toBe(theirs);
    }
  });
  it("keeps only what DOMPurify keeps", () => {
    expect(b.el("a", { href: "javascript:alert(1)", class: "x" }, "t").html).toBe('<a class="x">t</a>');
    expect(b.el("div", { onclick: "alert(1)", "data-ok": "1" }).html).toBe('<div data-ok="1"></div>');
    // A frame outside the embed setting is not built at all.
    expect(b.el("iframe", { src: "https://codepen.io/" }).html).toBe("");
    expect(f.el("iframe", { src: "https://codepen.io/", sandbox: "allow-same-origin" }).html).toBe(
      '<iframe src="https://codepen.io/" sandbox="allow-scripts allow-popups" referrerpolicy="no-referrer" loading="lazy"></iframe>',
    );
    expect(() => b.el("script", null)).toThrow();
    expect(() => b.el("div", { "on click": "x" })).toThrow();
  });
});

describe("slots", () => {
  const ALL = enabledExtensions(undefined);
  it.each([
    ["marks written into the page", "\uFDD00\uFDD1 and [[A]]"],
    ["a stray mark", "x \uFDD1 [[A]]"],
    ["marks decoded from a link", "<https://b/%EF%B7%900%EF%B7%91> [[A]]"],
    ["marks decoded into an image's text", "![<https://a/%EF%B7%900%EF%B7%91>](/x.png) [[A]]"],
  ])("cannot be forged by %s", (_what, md) => {
    const d = document.createElement("div");
    d.innerHTML = renderMarkdown(md, ALL);
    expect(d.querySelectorAll("a.wikilink")).toHaveLength(1);
    expect(d.querySelector("[data-ext-slot]")).toBeNull();
    for (const img of d.querySelectorAll("img")) expect(img.getAttributeNames().sort()).toEqual(["alt", "src"]);
  });
});
