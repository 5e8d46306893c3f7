import { describe, expect, it } from "vitest";
import { renderMarkdown, headingId } from "../src/lib/markdown";
import { enabledExtensions, toolbarExtensions } from "../src/lib/ext/registry";
import { cellResult, parseSheet, MAX_COLUMNS, MAX_ROWS } from "../src/lib/ext/spreadsheet";
import { allowedUrl, embedSource } from "../src/lib/ext/embeds";
import { parseKanban, parseTimeline } from "../src/lib/ext/boards";
import { scopedStyle } from "../src/lib/ext/scoped-style";

const ALL = enabledExtensions(undefined);
const dom = (md: string, on = ALL) => {
  const d = document.createElement("div");
  d.innerHTML = renderMarkdown(md, on);
  return d;
};

describe("spreadsheets", () => {
  const sheet = parseSheet("Item, Amount\nA, 10\nB, 15\nTotal, =SUM(A2:A3)")!;
  const num = parseSheet("x, 10\ny, 15\n=B1*2, =B1/0\n=SUM(B3:B1), =AVG(B1:B2)\n=COUNT(B1:B4), =SUM(Z1:Z9)\n=B1/, =-(B1+B2)*2\n=A3+1, =b1 + 2")!;
  it.each([
    ["=SUM(B1:B2)", "25"], ["=sum(B2:B1)", "25"], ["=B1*2", "20"], ["=B1/0", "#ERR"], ["=B1/", "#ERR"], ["=AVG(B1:B2)", "12.5"],
    ["=AVERAGE(B1:B2)", "12.5"], ["=SUM(B1:B4)", "25"], ["=COUNT(B1:B4)", "2"], ["=SUM(Z1:Z9)", "0"], ["=-(B1+B2)*2", "-50"],
    ["=A3+1", "#ERR"], ["=b1 + 2", "12"], ["=B1 B2", "#ERR"], ["=alert(1)", "#ERR"], ["=(B1", "#ERR"], ["=1e3/4", "250"],
  ])("%s → %s", (f, want) => expect(cellResult(num, f)).toBe(want));
  it("sums the source values only", () => expect(cellResult(sheet, "=SUM(B2:B4)")).toBe("25"));
  it("falls back to plain text beyond the limits", () => {
    expect(parseSheet(Array(MAX_ROWS + 1).fill("1").join("\n"))).toBeNull();
    expect(parseSheet(Array(MAX_COLUMNS + 1).fill("1").join(","))).toBeNull();
    expect(parseSheet("=" + "1+".repeat(500) + "1")).toBeNull();
    const d = dom("```csv\n" + Array(MAX_COLUMNS + 1).fill("1").join(",") + "\n```");
    expect(d.querySelector("table")).toBeNull();
    expect(d.querySelector("pre code")).not.toBeNull();
  });
  it("renders numbers right-aligned and errors marked", () => {
    const d = dom("```spreadsheet\na, 10\nb, 15\nsum, =SUM(B1:B2)\nbad, =B1/0\n```");
    const cells = [...d.querySelectorAll("td")].map((c) => [c.textContent, c.className]);
    expect(cells).toContainEqual(["25", "num"]);
    expect(cells).toContainEqual(["#ERR", "num err"]);
    expect(cells).toContainEqual(["a", ""]);
  });
});

describe("embeds", () => {
  it.each([
    ["https://www.youtube.com/watch?v=abc123", true], ["https://youtube.com/shorts/xyz", true], ["https://m.youtube.com/watch?v=a", true],
    ["https://youtube.com.evil.example/watch?v=a", false], ["https://evilyoutube.com/", false], ["http://www.youtube.com/watch?v=a", false],
    ["javascript:alert(1)", false], ["https://user:pw@codepen.io/", false], ["https://gist.github.com/u/1", true], ["https://github.com/", false],
    ["https://maps.google.com/?q=x", true], ["not a url", false], ["https://codepen.io:8443/a/pen/b", false], ["https://codepen.io:443/a/pen/b", true],
  ])("%s allowed: %s", (u, ok) => expect(!!allowedUrl(u as string)).toBe(ok));
  it.each([
    ["youtube", "https://www.youtube.com/watch?v=abc123&t=5", "https://www.youtube.com/embed/abc123"],
    ["video", "https://youtube.com/shorts/xyz_1", "https://www.youtube.com/embed/xyz_1"],
    ["youtube", "https://www.youtube.com/embed/keep?x=1", "https://www.youtube.com/embed/keep?x=1"],
    ["vimeo", "https://player.vimeo.com/123456", "https://player.vimeo.com/video/123456"],
    ["spotify", "https://open.spotify.com/track/4uLU6", "https://open.spotify.com/embed/track/4uLU6"],
    ["codepen", "https://codepen.io/a/pen/b", "https://codepen.io/a/pen/b"],
  ])("%s %s", (t, u, want) => expect(embedSource(t, u)).toBe(want));
  it("frames only allowed origins, sandboxed and without referrer", () => {
    const d = dom("@[youtube](https://www.youtube.com/watch?v=abc)\n\n@[video](https://youtube.com.evil.example/watch?v=a)");
    const f = d.querySelector("iframe")!;
    expect(f.getAttribute("src")).toBe("https://www.youtube.com/embed/abc");
    expect(f.getAttribute("sandbox")).toBe("allow-scripts allow-popups");
    expect(f.getAttribute("referrerpolicy")).toBe("no-referrer");
    expect(f.getAttribute("loading")).toBe("lazy");
    expect(d.querySelectorAll("iframe")).toHaveLength(1);
    expect(d.textContent).toContain("Embed blocked: origin not in allowlist");
  });
});

describe("a diagram's style sheet", () => {
  it.each([
    ["#d-1 .node rect { fill: red; }", true],
    ["#d-1 { font-size: 16px; }", true],
    ["#d-1 > g, #d-1 .label text { fill: red; }", true],
    ["body { display: none; }", false],
    ["#d-1 .a, body { display: none; }", false],
    ["#d-1 ~ main { display: none; }", false],
    ["#d-1 + main { display: none; }", false],
    ["#d-10 .a { fill: red; }", false],
    ["#d-1.x { fill: red; }", false],
    [":root #d-1 .a { fill: red; }", false],
    ["#d-1 :is(.a, body) { fill: red; }", false],
    ["@import url(/x.css);", false],
    ["@font-face { font-family: x; src: url(/x.woff); }", false],
    ["@keyframes dash { to { opacity: 0; } }", false],
    ["@media screen { body { display: none; } }", false],
  ])("%s kept: %s", (css, kept) => expect(scopedStyle(css, "d-1") !== "").toBe(kept));
  it("keeps the drawing's rules and drops the rest of one sheet", () => {
    const out = scopedStyle("#d-1 .node rect{fill:#ECECFF} body{background:red} #d-1 .edgeLabel{color:#333}", "d-1");
    expect(out).toContain("#d-1 .node rect");
    expect(out).toContain("#d-1 .edgeLabel");
    expect(out).not.toContain("body");
  });
});

describe("page rendering", () => {
  it("makes wiki-links but never of [[toc]]", () => {
    const d = dom("# One\n\n[[toc]]\n\nSee [[Other Page|the other]] and [[ Plain ]].\n\n## Two: b&c\n");
    const links = [...d.querySelectorAll("a[data-wikilink]")].map((a) => [a.getAttribute("data-wikilink"), a.textContent]);
    expect(links).toEqual([["Other Page", "the other"], ["Plain", "Plain"]]);
    const toc = d.querySelector("nav.toc")!;
    expect(toc.querySelector(".toc-title")?.textContent).toBe("Table of Contents");
    expect([...toc.querySelectorAll("a")].map((a) => [a.getAttribute("href"), a.textContent])).toEqual([["#one", "One"], ["#two-bc", "Two: b&c"]]);
    expect(d.querySelector("h2")?.id).toBe("two-bc");
  });
  it("keeps the placeholder on a page without headings", () => {
    expect(dom("[[TOC]]\n\ntext").querySelector("nav")?.textContent).toBe("Generating table of contents…");
  });
  it.each([["A  b--c", "a-b--c"], ["Ünï cödé 1", "n-cd-1"], ["x_y", "x_y"]])("heading id of %j", (t, id) => expect(headingId(t)).toBe(id));
  it("splits slides at rules between content only", () => {
    const two = dom("one\n\n---\n\ntwo");
    expect([...two.querySelectorAll(".slide-counter")].map((s) => s.textContent)).toEqual(["Slide 1 / 2", "Slide 2 / 2"]);
    expect(two.querySelector("button[data-present]")?.textContent).toBe("▶ Present");
    expect(dom("one\n\n---\n").querySelector(".slide")).toBeNull();
  });
  it("renders callouts with titles and bodies", () => {
    const d = dom("> [!WARNING] Careful\n> body text\n\n> [!tip]\n\n> [!nope] x");
    const [w, t] = [...d.querySelectorAll(".callout")];
    expect(w.className).toBe("callout callout-warning");
    expect(w.querySelector(".callout-title")?.textContent).toContain("Careful");
    expect(w.textContent).toContain("body text");
    expect(t.querySelector(".callout-title")?.textContent).toContain("Tip");
    expect(t.querySelector("p")).toBeNull();
    expect(d.querySelectorAll("blockquote")).toHaveLength(1);
  });
  it("leaves raw HTML inert everywhere", () => {
    const evil = '<img src=x onerror="alert(1)"><script>alert(2)</script>';
    const d = dom(`${evil}\n\n\`\`\`spreadsheet\n${evil}, 1\n\`\`\`\n\n\`\`\`kanban\n## ${evil}\n- ${evil}\n\`\`\`\n\n@[${"x"}](https://codepen.io/"><script>alert(3)</script>)\n\n[[${evil}]]\n\n$${evil}$`);
    expect(d.querySelector("script, img, [onerror]")).toBeNull();
  });
  it("draws kanban boards and leaves library fences marked", () => {
    const d = dom("```kanban\nignored\n## To Do\n- [ ] a\n- b\n## Done\n- [x] c\n```\n\n```mermaid\ngraph TD\n```\n\n```kanban\nno columns\n```");
    expect([...d.querySelectorAll(".kanban-column")].map((c) => c.textContent)).toEqual(["To Do 2☐ a☐ b", "Done 1☑ c"]);
    expect(d.querySelector('[data-ext="mermaid"] .ext-source')?.textContent).toBe("graph TD\n");
    expect(d.querySelectorAll(".kanban")).toHaveLength(1);
  });
  it("marks math for the math library and honours switched-off extensions", () => {
    const d = dom("Energy $E=mc^2$ costs $5 and $6.\n\n$$\n\\ce{H2O}\n$$");
    expect([...d.querySelectorAll(".math")].map((m) => m.getAttribute("data-tex"))).toEqual(["E=mc^2", "\\ce{H2O}"]);
    const off = enabledExtensions({ math: false, wikilinks: false, spreadsheets: false });
    expect(off.has("chemical")).toBe(false);
    const d2 = dom("$x$ [[A]]\n\n```csv\n1\n```", off);
    expect(d2.querySelector(".math, a, table")).toBeNull();
  });
  it("orders the toolbar", () => {
    expect(toolbarExtensions(ALL).map((e) => e.order)).toEqual([...toolbarExtensions(ALL).map((e) => e.order)].sort((a, b) => a - b));
    expect(toolbarExtensions(ALL)).toHaveLength(15);
  });
});

describe("boards", () => {
  it("reads kanban columns", () => expect(parseKanban("- x\n## A\n- [X] done\n")).toEqual([{ title: "A", cards: [{ text: "done", done: true }] }]));
  it("reads timeline items", () =>
    expect(parseTimeline("- 2024-01-02: One\n- date: 2024-02-01\n  title: Two\n  end: 2024-02-03\n- start: 2024-03-01\n- nothing")).toEqual([
      { start: "2024-01-02", content: "One" },
      { start: "2024-02-01", content: "Two", end: "2024-02-03" },
    ]));
});

describe("secret blocks in the preview", () => {
  it.each([
    ["named by its label", ":::secret[Bank login]\npassword: hunter2\n:::", "🔒 Bank login"],
    ["markdown in a label stays text", ":::secret[*not* [a\\](link) $x$ <b>]\nv\n:::", "🔒 *not* [a](link) $x$ <b>"],
    ["an empty label reads as secret", ":::secret[]\nv\n:::", "🔒 secret"],
    ["an opening line with no closing bracket", ":::secret[open\nv\n:::", "🔒 secret"],
  ])("%s", (_n, md, shown) => {
    const d = dom(`before\n\n${md}\n\nafter`);
    expect(d.querySelector("em")?.closest("p")?.textContent).toBe(shown);
    expect(d.textContent).not.toMatch(/hunter2|\bv\b/);
  });
});
