// The page list in chromium against the dev host, over vaults of 1,000, 10,000 and 100,000
// pages (written by bench_window_list --make-vault): from the Unlock click to the list painted,
// the frame times while it scrolls, the memory of the page's renderer and the last page
// of the list reached and opened. Each size against the smallest and against the budget (1.5 s,
// 20 ms p99, 700 MB); the page's side is bench/window_list_page.js, as in the real window.
//   node bench/window_list.mjs [--sizes 1000,10000,100000] [--rounds 3] [--build DIR]
//     [--vaults DIR]   the vaults kept in DIR (vault-PAGES), made there when missing, for the next run
import { execFileSync, spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(path.join(root, "frontend", "package.json"));
const { chromium } = require("playwright-core");

const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : dflt;
};
const sizes = arg("--sizes", "1000,10000,100000").split(",").map(Number);
const rounds = Number(arg("--rounds", "3"));
const build = path.resolve(arg("--build", path.join(root, "build")));
const keptVaults = arg("--vaults", null);
const PASSWORD = "correct horse battery staple";
const BUDGET = { paint: 1500, frame: 20, memory: 700 };
const pageText = fs.readFileSync(path.join(root, "bench", "window_list_page.js"), "utf8");
const inPage = (page, call) => page.evaluate(`(async () => { ${pageText}\nreturn await ${call}; })()`);

const loadavg = () => fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
// Resident megabytes of the processes below this one that `keep` accepts by name and command
// line, and of all below each of them that `keep` accepts too.
function childrenMb(keep) {
  const children = new Map(), names = new Map();
  for (const d of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const line = fs.readFileSync(`/proc/${d}/cmdline`, "utf8").replaceAll("\0", " ");
      names.set(Number(d), `${stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"))} ${line}`);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(d));
    } catch {}
  }
  const rss = (p) => {
    try {
      const m = fs.readFileSync(`/proc/${p}/status`, "utf8").match(/^VmRSS:\s+(\d+)/m);
      return m ? Number(m[1]) / 1024 : 0;
    } catch {
      return 0;
    }
  };
  let sum = 0;
  for (const todo = [...(children.get(process.pid) ?? [])]; todo.length; ) {
    const p = todo.pop();
    if (keep(names.get(p) ?? "")) sum += rss(p);
    todo.push(...(children.get(p) ?? []));
  }
  return sum;
}
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const p99 = (a) => [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor(a.length * 0.99))];
const result = (measure, ours, peer, unit, ratio, atMost, target) => {
  const ok = atMost ? ratio <= target : ratio >= target;
  console.log(`result: ${measure}; ours ${ours.toFixed(3)} ${unit}; peer ${peer.toFixed(3)} ${unit}; ratio ${ratio.toFixed(3)}; target ${atMost ? "<=" : ">="} ${target.toFixed(2)}; ${ok ? "met" : "NOT met"}`);
  return ok;
};

// One dev host and one browser on `vault`: unlocked through the gate, measured, ended.
async function measure(home, vault) {
  const host = spawn(path.join(build, "nuvrel-devhost"), ["serve", "--port", "0"], { stdio: ["ignore", "pipe", "ignore"], env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data"), XDG_CONFIG_HOME: path.join(home, "config"), XDG_CACHE_HOME: path.join(home, "cache") } });
  const url = await new Promise((resolve, reject) => {
    let out = "";
    host.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)\n/m);
      if (m) resolve(m[1]);
    });
    host.on("exit", (code) => reject(new Error(`dev host ended: ${code}`)));
  });
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"] });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(600_000);
    await page.setViewportSize({ width: 1600, height: 1000 });
    await page.goto(url);
    const r = await inPage(page, `unlock(${JSON.stringify(vault)}, ${JSON.stringify(PASSWORD)})`);
    if (!r.ms) throw new Error(`no list: ${JSON.stringify(r)}`);
    const arriving = await inPage(page, "arrivingFrames()");
    const gaps = await inPage(page, "scrollFrames()");
    // The page's own process, as the window's web process; the whole browser beside it.
    const memory = childrenMb((name) => name.startsWith("chrom") && name.includes("--type=renderer"));
    const browserMb = childrenMb((name) => name.startsWith("chrom"));
    const last = await inPage(page, "lastPage()");
    console.log(`  last page: ${JSON.stringify(last.title)} (the list's last: ${JSON.stringify(last.want)}), opened: ${last.opened ? "yes" : "no"}, of ${last.listed} listed`);
    return { paint: r.ms, reply: r.reply, elements: r.elements, arriving, gaps, memory, browserMb, reached: last.opened && last.want === last.title };
  } finally {
    await browser.close();
    const ended = new Promise((r) => host.once("exit", r));
    host.kill("SIGTERM");
    await ended;
  }
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "nuvrel-bench-window-list-"));
let met = true;
try {
  console.log(`load average before: ${loadavg()}`);
  const vaults = sizes.map((n) => {
    const v = path.join(keptVaults ? path.resolve(keptVaults) : work, `vault-${n}`);
    if (!keptVaults || !fs.existsSync(v)) execFileSync(path.join(build, "bench_window_list"), ["--make-vault", v, String(n)], { stdio: "inherit", env: { ...process.env, HOME: work } });
    return v;
  });
  const runs = sizes.map(() => []);
  for (let round = 0; round < rounds; round++)
    for (let i = 0; i < sizes.length; i++) {
      const r = await measure(work, vaults[i]);
      console.log(`${String(sizes[i]).padStart(6)} pages, round ${round}: painted ${r.paint.toFixed(0)} ms after Unlock (its list taken ${r.reply ? `${r.reply.from.toFixed(0)}-${r.reply.to.toFixed(0)}` : "-"} ms), ${r.elements} elements, frames median ${median(r.gaps).toFixed(1)} ms, p99 ${p99(r.gaps).toFixed(1)} ms, worst ${Math.max(...r.gaps).toFixed(1)} ms; the page's renderer ${r.memory.toFixed(0)} MB, the whole browser ${r.browserMb.toFixed(0)} MB`);
      if (r.arriving.gaps.length) console.log(`    while the rest of the list arrived (whole at ${r.arriving.wholeMs.toFixed(0)} ms): frames p99 ${p99(r.arriving.gaps).toFixed(1)} ms, worst ${Math.max(...r.arriving.gaps).toFixed(1)} ms`);
      runs[i].push(r);
    }
  console.log(`load average after: ${loadavg()}`);
  const at = runs.map((rs) => ({ paint: median(rs.map((r) => r.paint)), frame: median(rs.map((r) => p99(r.gaps))), memory: median(rs.map((r) => r.memory)), reached: rs.every((r) => r.reached) }));
  sizes.forEach((n, i) => {
    const a = at[i];
    met = result(`chromium: list painted after Unlock at ${n} pages / 1.5 s`, a.paint, BUDGET.paint, "ms", a.paint / BUDGET.paint, true, 1) && met;
    met = result(`chromium: scroll frame p99 at ${n} pages / 20 ms`, a.frame, BUDGET.frame, "ms", a.frame / BUDGET.frame, true, 1) && met;
    met = result(`chromium: the page's renderer at ${n} pages / 700 MB`, a.memory, BUDGET.memory, "MB", a.memory / BUDGET.memory, true, 1) && met;
    met = result(`chromium: last page reached and opened at ${n} pages`, a.reached ? 1 : 0, 1, "pages", a.reached ? 1 : 0, false, 1) && met;
    if (n === 100000) {
      // After an unlock the first screen of rows comes in time in every run, not in most.
      const cores = os.availableParallelism();
      const budget = cores >= 2 ? 1000 : 1500;
      const slowest = Math.max(...runs[i].map((r) => r.paint));
      met = result(`chromium: first rows after Unlock at ${n} pages on ${cores} core${cores === 1 ? "" : "s"}, slowest of ${runs[i].length} / ${(budget / 1000).toFixed(1)} s`, slowest, budget, "ms", slowest / budget, true, 1) && met;
    }
    if (i === 0) return;
    // Grows no faster than the pages do.
    const more = n / sizes[0];
    met = result(`chromium: list painted at ${n} / at ${sizes[0]} pages`, a.paint, at[0].paint, "ms", a.paint / at[0].paint, true, more) && met;
    met = result(`chromium: scroll frame p99 at ${n} / at ${sizes[0]} pages`, a.frame, at[0].frame, "ms", a.frame / at[0].frame, true, 1.25) && met;
    met = result(`chromium: memory at ${n} / at ${sizes[0]} pages`, a.memory, at[0].memory, "MB", a.memory / at[0].memory, true, more) && met;
  });
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
process.exitCode = met ? 0 : 1;
