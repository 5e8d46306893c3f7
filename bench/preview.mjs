// The preview's markdown to sanitized HTML for a 2,000-line page holding every extension's
// syntax, against plain markdown-it + DOMPurify on the same page, in one Chromium run.
// Target: at most 2x. Library-backed blocks (math, diagrams, charts, music, timelines) are
// drawn after this step, on first use, and are not part of it.
//   node bench/preview.mjs
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(path.join(root, "frontend", "package.json"));
const { chromium } = require("playwright-core");
const { build } = await import(require.resolve("vite"));

const entry = path.join(root, "frontend", "src", "lib", "bench-entry.ts");
const fs = await import("node:fs");
fs.writeFileSync(
  entry,
  `import MarkdownIt from "markdown-it";
import DOMPurify from "dompurify";
import { renderMarkdown } from "./markdown";
import { enabledExtensions } from "./ext/registry";
const plain = new MarkdownIt({ html: false, linkify: true });
// The peer's DOMPurify as the library ships it: no hook of ours may slow it down.
const purify = DOMPurify(window);
const on = enabledExtensions(undefined);
(window as any).bench = {
  ours: (s: string) => renderMarkdown(s, on),
  plain: (s: string) => purify.sanitize(plain.render(s), { USE_PROFILES: { html: true } }) as unknown as string,
};
`,
);
let code;
try {
  const out = await build({
    configFile: false,
    logLevel: "silent",
    root: path.join(root, "frontend"),
    build: { write: false, minify: true, lib: { entry, formats: ["iife"], name: "PreviewBench", fileName: "bench" } },
  });
  code = (Array.isArray(out) ? out[0] : out).output[0].code;
} finally {
  fs.rmSync(entry, { force: true });
}

const section = (i) => `## Section ${i}

Some *text* with a [[Page ${i}|wiki-link]], a footnote[^${i}] and inline math $x_${i}^2$.

> [!note] Note ${i}
> A callout body.

\`\`\`spreadsheet
Item, Amount
A, ${i}
B, 15
Total, =SUM(B2:B3)
\`\`\`

\`\`\`kanban
## To Do
- [ ] task ${i}
## Done
- [x] done
\`\`\`

@[youtube](https://www.youtube.com/watch?v=id${i})

\`\`\`mermaid
graph TD
  A --> B
\`\`\`

- item one
- item two

[^${i}]: Footnote ${i}.

---
`;
let page = "# Bench\n\n[[toc]]\n\n";
for (let i = 0; page.split("\n").length < 2000; i++) page += section(i);

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
try {
  const tab = await browser.newPage();
  await tab.setContent("<!doctype html><html><body></body></html>");
  await tab.addScriptTag({ content: code });
  const r = await tab.evaluate((text) => {
    const b = window.bench;
    const once = (fn) => {
      const t = performance.now();
      fn(text);
      return performance.now() - t;
    };
    for (let i = 0; i < 5; i++) once(b.plain), once(b.ours);
    // Alternating runs, so both see the same collector and compiler state.
    const plain = [], ours = [];
    for (let i = 0; i < 25; i++) plain.push(once(b.plain)), ours.push(once(b.ours));
    const median = (a) => a.sort((x, y) => x - y)[Math.floor(a.length / 2)];
    return { plain: median(plain), ours: median(ours), lines: text.split("\n").length };
  }, page);
  const ratio = r.ours / r.plain;
  // The result line of bench/bench_result.hpp, which tools/bench reads.
  console.log(`result: preview of ${r.lines} lines / markdown-it + DOMPurify; ours ${r.ours.toFixed(3)} ms; ` +
              `peer ${r.plain.toFixed(3)} ms; ratio ${ratio.toFixed(3)}; target <= 2.00; ${ratio <= 2 ? "met" : "NOT met"}`);
  process.exitCode = ratio <= 2 ? 0 : 1;
} finally {
  await browser.close();
}
