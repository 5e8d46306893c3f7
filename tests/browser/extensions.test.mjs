// Secret-block templates, the generated-password history and the markdown extensions in
// Debian's chromium against `nuvrel-devhost serve` on an unlocked vault, with the page clock.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { awaitWorkspace, fillVaultFolder, PASSWORD, shot, startHost, waitFor, watchCalls } from "./support.mjs";

const DAY = 24 * 3600 * 1000;
let h, url, base, token, browser, vaultDir;

before(async () => {
  h = await startHost({ openVault: true });
  ({ url, base, token, browser, vaultDir } = h);
});

after(() => h?.stop());

const call = async (cmd, args = {}) => {
  const r = await (await fetch(`${base}/__ipc`, { method: "POST", headers: { "X-Nuvrel-Token": token }, body: JSON.stringify({ cmd, args }) })).json();
  if (!r.ok) throw new Error(`${cmd}: ${JSON.stringify(r.value)}`);
  return r.value;
};

// `setup` runs on the page before it loads.
async function openApp(time, setup = async () => {}) {
  const page = await browser.newPage();
  await setup(page);
  page.setDefaultTimeout(90_000); // a loaded CI machine starts pages slowly
  watchCalls(page, h);
  await page.clock.install({ time });
  const clip = { text: "" };
  // A clipboard stand-in, since the host serves none here.
  await page.route("**/__ipc", async (route) => {
    const body = JSON.parse(route.request().postData() ?? "{}");
    if (body.cmd === "plugin:clipboard-manager|write_text") {
      clip.text = body.args.text;
      return route.fulfill({ contentType: "application/json", body: '{"ok":true,"value":null}' });
    }
    if (body.cmd === "plugin:clipboard-manager|read_text") return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value: clip.text }) });
    return route.continue();
  });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("dialog", (d) => {
    errors.push(`dialog: ${d.message()}`);
    void d.dismiss();
  });
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto(url);
  await fillVaultFolder(page, vaultDir);
  await page.getByRole("tab", { name: "Unlock" }).click();
  await page.getByLabel("Master password", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "Unlock", exact: true }).click();
  await awaitWorkspace(page);
  return { page, clip, errors };
}

async function openPage(page, title) {
  await page.getByRole("complementary", { name: "Pages" }).getByRole("button", { name: new RegExp(`^${title}`) }).first().click();
  await page.getByRole("heading", { name: title }).waitFor();
}

const historyFiles = () => {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory() && !e.name.startsWith(".")) walk(p);
      else if (e.name.endsWith(".md") && fs.readFileSync(p, "utf8").includes("# Generated passwords — ")) out.push(p);
    }
  };
  walk(vaultDir);
  return out;
};
const historyEntries = async () => {
  const pages = (await call("list_pages")).filter((p) => p.meta.folder === "Generated password history");
  const out = [];
  for (const p of pages) {
    const { content } = await call("read_page", { path: p.path });
    for (const m of content.matchAll(/:::secret\[[^\n]*\]\npassword: ([^\n]*)\n(?:[^\n]*\n)*?used: (\w+)\n(?:[^\n]*\n)*?:::/g)) out.push({ password: m[1], used: m[2], page: p.meta.title });
  }
  return out;
};

test("generated passwords are kept encrypted, marked used on copy, and only old unused ones cleared", async () => {
  const t0 = new Date(2026, 9, 5, 10, 0, 0).getTime();
  await call("create_page", { title: "Scratch", folder: "general", content: "scratch\n" });
  const { page, clip, errors } = await openApp(t0);
  await openPage(page, "Scratch");
  await page.getByRole("button", { name: "Generator", exact: true }).click();
  const shown = page.getByRole("region", { name: "Generator" }).getByTestId("generated");
  const seen = [];
  for (let i = 0; i < 5; i++) {
    if (i) await page.getByRole("button", { name: "Generate", exact: true }).click();
    await waitFor(async () => {
      const v = await shown.textContent();
      return v && !seen.includes(v);
    }, "a new password");
    seen.push(await shown.textContent());
    await page.clock.runFor(700);
    await waitFor(async () => (await historyEntries()).length === i + 1, `record ${i + 1}`);
  }
  const entries = await historyEntries();
  assert.deepEqual(entries.map((e) => e.password), seen);
  assert.ok(entries.every((e) => e.used === "no" && e.page === "Generated passwords — October 2026"));
  const [file] = historyFiles();
  const disk = fs.readFileSync(file, "utf8");
  assert.equal((disk.match(/^:::secret\[no site — 5 Oct 10:\d\d:\d\d\]$/gm) ?? []).length, 5, disk);
  assert.equal((disk.match(/^enc:v1:/gm) ?? []).length, 5, disk);
  for (const p of seen) assert.equal(disk.includes(p), false);

  await page.getByRole("region", { name: "Generator" }).getByRole("button", { name: "Copy" }).click();
  assert.equal(clip.text, seen[4]);
  await waitFor(async () => (await historyEntries()).filter((e) => e.used === "yes").length === 1, "one record used");
  assert.deepEqual((await historyEntries()).map((e) => e.used), ["no", "no", "no", "no", "yes"]);

  // 29 days before the clearing: stays.
  await page.clock.setSystemTime(t0 + 2 * DAY);
  await page.getByRole("button", { name: "Generate", exact: true }).click();
  await waitFor(async () => (await shown.textContent()) !== seen[4], "a sixth password");
  const young = await shown.textContent();
  await page.clock.runFor(700);
  await waitFor(async () => (await historyEntries()).length === 6, "record 6");

  await page.clock.setSystemTime(t0 + 31 * DAY);
  await page.getByRole("tab", { name: "History" }).click();
  await page.getByTestId("history-count").filter({ hasText: "6 generated passwords" }).waitFor();
  await page.getByRole("button", { name: "Clear 4 unused, over 30 days old" }).click();
  await page.getByText("Removed 4.").waitFor();
  await page.getByTestId("history-count").filter({ hasText: "2 generated passwords" }).waitFor();
  assert.deepEqual((await historyEntries()).map((e) => e.password).sort(), [seen[4], young].sort());
  assert.equal(fs.readFileSync(file, "utf8").includes("\n\n\n"), false);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a template inserts a block that is stored encrypted, with the authenticator code shown", async () => {
  await call("create_page", { title: "Logins", folder: "general", content: "Accounts\n" });
  // RFC 6238's SHA1 key at 59 s: 94287082, six digits 287082.
  const { page, errors } = await openApp(59_000);
  await openPage(page, "Logins");
  await page.getByRole("button", { name: "🔐 Insert Secret Block" }).click();
  const dialog = page.getByRole("dialog", { name: "Insert Secret Block" });
  await dialog.getByRole("button", { name: "Website Login" }).click();
  await dialog.getByLabel("Label").fill("Shop ] \\ login");
  await dialog.getByLabel("Username").fill("alice@example.com");
  await dialog.getByLabel("Password").fill("pw-inserted-1");
  await page.clock.setFixedTime(59_000);
  await dialog.getByLabel("Authenticator Key").fill("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  await dialog.getByTestId("totp-preview").filter({ hasText: "287 082" }).waitFor();
  await dialog.getByRole("button", { name: "Insert" }).click();
  await page.clock.runFor(5000);
  await page.getByTestId("save-status").filter({ hasText: "saved" }).waitFor();
  const logins = (await call("list_pages")).find((p) => p.meta.title === "Logins");
  const { content } = await call("read_page", { path: logins.path });
  assert.match(content, /:::secret\[Shop \\\] \\\\ login\]\nURL: |:::secret\[Shop \\\] \\\\ login\]\nUsername: alice@example.com\nPassword: pw-inserted-1\ntotp: GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\n:::\n/);
  const secrets = await call("list_secrets");
  assert.ok(secrets.some((s) => s.label === "Shop ] \\ login"), JSON.stringify(secrets));
  const disk = fs.readFileSync(path.join(vaultDir, logins.path), "utf8");
  assert.equal(disk.includes("pw-inserted-1"), false);
  assert.match(disk, /^enc:v1:/m);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a saved template is listed in the dialog and starts its block with the stored defaults", async () => {
  await call("create_page", { title: "Servers", folder: "general", content: "Hosts\n" });
  const fields = [
    { key: "host", label: "Host", field_type: "text", default_value: "db.staging.example", required: true },
    { key: "password", label: "Password", field_type: "password", required: true },
  ];
  await call("save_template", { template: { id: "db", name: "Staging DB", icon: "🐘", fields, use_count: 0, created_at: "2026-01-01T00:00:00Z" } });
  const { page, errors } = await openApp(59_000);
  await openPage(page, "Servers");
  await page.getByRole("button", { name: "🔐 Insert Secret Block" }).click();
  const dialog = page.getByRole("dialog", { name: "Insert Secret Block" });
  await dialog.getByRole("button", { name: "Staging DB" }).waitFor();
  assert.equal(await dialog.getByText(/Saved templates/).count(), 0);
  await shot(page, "browser-saved-template.png");
  await dialog.getByRole("button", { name: "Staging DB" }).click();
  assert.equal(await dialog.getByLabel("Host").inputValue(), "db.staging.example");
  await dialog.getByLabel("Password").fill("pw-db-1");
  await dialog.getByRole("button", { name: "Insert" }).click();
  await page.clock.runFor(5000);
  await page.getByTestId("save-status").filter({ hasText: "saved" }).waitFor();
  const servers = (await call("list_pages")).find((p) => p.meta.title === "Servers");
  const { content } = await call("read_page", { path: servers.path });
  assert.ok(content.includes(":::secret[Staging DB]\nhost: db.staging.example\npassword: pw-db-1\n:::\n"), content);
  assert.deepEqual(errors, []);
  await page.close();
});

const EVERY = `# Report

[[toc]]

## Numbers

\`\`\`spreadsheet
Item, Amount
A, 10
B, 15
Total, =SUM(B2:B3)
Broken, =B2/0
\`\`\`

See [[Scratch|the scratch page]].

@[youtube](https://youtube.com.evil.example/watch?v=x)

@[youtube](https://www.youtube.com/watch?v=abc123)

> [!tip] Remember
> callouts work

Energy $E=mc^2$ and $\\ce{H2O}$.

<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>

\`\`\`kanban
## To Do
- [ ] <img src=x onerror="window.__pwned=3">
## Done
- [x] ship
\`\`\`

\`\`\`mermaid
graph TD
  A[Start] --> B[End]
\`\`\`

\`\`\`dot
digraph { a -> b; }
\`\`\`

\`\`\`chart
type: bar
data:
  labels: [A, B]
  datasets:
    - label: S
      data: [1, 2]
\`\`\`

\`\`\`timeline
- 2024-01-15: Kick-off
- 2024-03-01: Release
\`\`\`

\`\`\`abc
X:1
T:Tune
K:C
CDEF GABc|
\`\`\`

Footnote[^1].

[^1]: The note.

---

## Second slide

The end.
`;

test("the preview of a page with every syntax", async () => {
  await call("create_page", { title: "Every syntax", folder: "general", content: EVERY });
  const { page, errors } = await openApp(Date.now());
  await openPage(page, "Every syntax");
  await page.getByRole("button", { name: "Preview", exact: true }).click();
  const preview = page.getByTestId("preview");
  const cells = preview.locator("table.spreadsheet td");
  await cells.first().waitFor();
  const texts = await cells.allTextContents();
  assert.ok(texts.includes("25"), texts.join("|"));
  assert.ok(texts.includes("#ERR"));
  const toc = preview.locator("nav.toc");
  assert.equal(await toc.locator(".toc-title").textContent(), "Table of Contents");
  assert.deepEqual(await toc.locator("a").allTextContents(), ["Report", "Numbers", "Second slide"]);
  assert.equal(await preview.locator("a[data-wikilink]").count(), 1);
  assert.equal(await preview.locator('a[data-wikilink="toc"]').count(), 0);
  await preview.getByText("Embed blocked: origin not in allowlist").waitFor();
  const frames = preview.locator("iframe");
  assert.equal(await frames.count(), 1);
  assert.equal(await frames.getAttribute("sandbox"), "allow-scripts allow-popups");
  assert.deepEqual(await preview.locator(".slide-counter").allTextContents(), ["Slide 1 / 2", "Slide 2 / 2"]);
  await preview.locator(".callout-tip").waitFor();
  // The libraries load on first use and draw under the page's policy.
  await preview.locator(".math .katex").first().waitFor();
  await preview.locator('[data-ext="mermaid"] svg').waitFor();
  await preview.locator('[data-ext="graphviz"] svg').waitFor();
  await preview.locator('[data-ext="charts"] canvas').waitFor();
  await preview.locator('[data-ext="timelines"] .vis-timeline').waitFor();
  await preview.locator('[data-ext="music"] svg').waitFor();
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await preview.locator("script, [onerror]").count(), 0);

  await preview.getByRole("button", { name: "▶ Present" }).click();
  const show = page.getByRole("dialog", { name: "Presentation" });
  assert.equal(await show.getByTestId("slide-counter").textContent(), "1 / 2");
  assert.equal(await show.getByRole("button", { name: "← Prev" }).isDisabled(), true);
  await page.keyboard.press("ArrowRight");
  assert.equal(await show.getByTestId("slide-counter").textContent(), "2 / 2");
  assert.equal(await show.getByRole("button", { name: "Next →" }).isDisabled(), true);
  await page.keyboard.press("Escape");
  await show.waitFor({ state: "detached" });

  await preview.getByRole("link", { name: "the scratch page" }).click();
  await page.getByRole("heading", { name: "Scratch" }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

// Label shapes that carry markup, one diagram each, across the diagram types and the ways a
// diagram could ask for markup labels back. Each names tags mermaid never draws itself.
const HOSTILE_LABELS = [
  ["flowchart node", 'flowchart TD\n  A["<img src=x onerror=window.__pwned=1>"] --> B'],
  ["flowchart edge", 'flowchart TD\n  A -->|"<b onmouseover=window.__pwned=2>edge</b>"| B'],
  ["markdown string", 'flowchart TD\n  A["`**md** <i>x</i>`"]'],
  ["subgraph title", 'flowchart TD\n  subgraph S["<u>title</u>"]\n    A\n  end'],
  ["directive asking for markup labels", '%%{init: {"htmlLabels": true, "flowchart": {"htmlLabels": true}}}%%\nflowchart TD\n  A["<s>struck</s>"]'],
  ["front matter asking for markup labels", '---\nconfig:\n  htmlLabels: true\n---\nflowchart TD\n  A["<mark>fm</mark>"]'],
  ["entity codes", 'flowchart TD\n  A["#lt;mark#gt;x#lt;/mark#gt;"]'],
  ["sequence message", "sequenceDiagram\n  Alice->>Bob: <img src=x onerror=window.__pwned=3>"],
  ["sequence note", 'sequenceDiagram\n  Note over Alice: <a href="javascript:window.__pwned=4">x</a>'],
  ["class label", 'classDiagram\n  class A["<em>cls</em>"]'],
  ["class label with a backslash", 'classDiagram\n  class A["\\<kbd>k</kbd>"]'],
  ["state description", "stateDiagram-v2\n  s1 : <details open ontoggle=window.__pwned=5>d</details>"],
  ["mindmap node", "mindmap\n  root((<video src=x onerror=window.__pwned=6>))"],
  ["relationship label", 'erDiagram\n  A ||--o{ B : "<sub>rel</sub>"'],
];
const LABEL_TAGS = ["img", "b", "i", "u", "s", "mark", "a", "em", "kbd", "details", "video", "sub"];

test("mermaid draws hostile labels as text, in the diagram's own colours, and no label markup reaches the document", async () => {
  const body = HOSTILE_LABELS.map(([name, src]) => `## ${name}\n\n\`\`\`mermaid\n${src}\n\`\`\`\n`).join("\n");
  await call("create_page", { title: "Hostile labels", folder: "general", content: body });
  const { page, errors } = await openApp(Date.now());
  // Every element the document ever gains, from now on, whose tag only a label could bring.
  await page.evaluate((tags) => {
    window.__labelMarkup = [];
    new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes) {
          if (n.nodeType !== 1) continue;
          for (const e of [n, ...n.querySelectorAll("*")]) if (tags.includes(e.localName)) window.__labelMarkup.push(e.outerHTML.slice(0, 120));
        }
    }).observe(document, { childList: true, subtree: true });
  }, LABEL_TAGS);
  await openPage(page, "Hostile labels");
  await page.getByRole("button", { name: "Preview", exact: true }).click();
  const drawn = page.getByTestId("preview").locator('[data-ext="mermaid"] svg');
  await waitFor(async () => (await drawn.count()) === HOSTILE_LABELS.length, "every diagram drawn");
  const seen = await page.evaluate(() =>
    [...document.querySelectorAll('[data-testid="preview"] [data-ext="mermaid"] svg')].map((svg) => {
      const shapes = [...svg.querySelectorAll("rect, polygon, circle, ellipse, path")].filter((e) => {
        const b = e.getBBox();
        return b.width > 2 && b.height > 2;
      });
      return {
        text: svg.querySelectorAll("text").length > 0,
        markupLabels: svg.querySelectorAll("foreignObject").length,
        shapes: shapes.length > 0,
        black: shapes.filter((e) => getComputedStyle(e).fill === "rgb(0, 0, 0)").length,
      };
    }),
  );
  const want = { text: true, markupLabels: 0, shapes: true, black: 0 };
  HOSTILE_LABELS.forEach(([name], i) => assert.deepEqual(seen[i], want, name));
  assert.deepEqual(await page.evaluate(() => window.__labelMarkup), []);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // The label's text is shown as written, markup and all.
  assert.match(await drawn.nth(1).textContent(), /<b>\s*edge\s*<\/b>/);
  assert.deepEqual(errors, []);
  await page.close();
});

// Every allowed embed, and one from a host under an allowed one, with the frames' requests
// answered here (nothing outside is reachable): a frame the policy refused never asks.
const EMBEDS = [
  ["youtube", "https://www.youtube.com/watch?v=abc123", "https://www.youtube.com/embed/abc123"],
  ["video", "https://youtube.com/embed/def456", "https://youtube.com/embed/def456"],
  ["vimeo", "https://player.vimeo.com/video/123456", "https://player.vimeo.com/video/123456"],
  ["spotify", "https://open.spotify.com/track/4uLU6", "https://open.spotify.com/embed/track/4uLU6"],
  ["codepen", "https://codepen.io/a/pen/b", "https://codepen.io/a/pen/b"],
  ["codesandbox", "https://codesandbox.io/embed/x", "https://codesandbox.io/embed/x"],
  ["stackblitz", "https://stackblitz.com/edit/x?embed=1", "https://stackblitz.com/edit/x?embed=1"],
  ["maps", "https://www.google.com/maps/embed?pb=1", "https://www.google.com/maps/embed?pb=1"],
  ["maps", "https://maps.google.com/maps?q=x&output=embed", "https://maps.google.com/maps?q=x&output=embed"],
  ["gist", "https://gist.github.com/u/1", "https://gist.github.com/u/1"],
  ["codepen", "https://assets.codepen.io/a/pen/c", "https://assets.codepen.io/a/pen/c"],
];

test("the policy lets the allowed embeds' frames load and refuses a frame from any other host", async () => {
  await call("create_page", { title: "Embeds", folder: "general", content: EMBEDS.map(([t, u]) => `@[${t}](${u})`).join("\n\n") + "\n" });
  const asked = [], refused = [];
  const { page } = await openApp(Date.now(), async (p) => {
    await p.addInitScript(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) => window.__violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI }));
    });
    await p.route((u) => u.protocol === "https:", (route) => {
      asked.push(route.request().url());
      return route.fulfill({ contentType: "text/html", body: "<!doctype html><title>embedded</title><p>stand-in</p>" });
    });
    p.on("console", (m) => m.type() === "error" && refused.push(m.text()));
  });
  await openPage(page, "Embeds");
  await page.getByRole("button", { name: "Preview", exact: true }).click();
  const frames = page.getByTestId("preview").locator("iframe");
  await waitFor(async () => (await frames.count()) === EMBEDS.length, "every embed framed");
  // The frames load lazily: each is brought into view until it has asked for its address.
  for (const [, , src] of EMBEDS) {
    const frame = page.getByTestId("preview").locator(`iframe[src="${src}"]`);
    await frame.scrollIntoViewIfNeeded();
    await waitFor(async () => (await page.frame({ url: src })?.locator("p").textContent().catch(() => null)) === "stand-in", `the frame of ${src} loaded`);
  }
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(refused.filter((t) => /Content Security Policy/.test(t)), []);

  // A frame of a host the embeds do not allow, put in the page by hand, is refused by the policy.
  await page.evaluate(() => {
    const f = document.createElement("iframe");
    f.src = "https://elsewhere.example/page";
    document.body.append(f);
  });
  await waitFor(async () => (await page.evaluate(() => window.__violations.length)) > 0, "the policy's refusal");
  assert.deepEqual(await page.evaluate(() => window.__violations), [{ directive: "frame-src", blocked: "https://elsewhere.example" }]);
  assert.equal(asked.some((u) => u.startsWith("https://elsewhere.example")), false);
  await page.close();
});
