// Drawing the library-backed blocks of a rendered page. Each library is imported on first
// use (a chunk of its own); every drawing passes DOMPurify with only its extension's tags.
import type { Mermaid } from "mermaid";
import { extConfig, purifier } from "../lib/markdown";
import { parseTimeline } from "../lib/ext/boards";
import { scopedStyle } from "../lib/ext/scoped-style";

const once = <T>(load: () => Promise<T>) => {
  let p: Promise<T> | undefined;
  return () => (p ??= load().catch((e) => ((p = undefined), Promise.reject(e))));
};

const katex = once(async () => {
  const [k] = await Promise.all([import("katex"), import("katex/dist/katex.min.css")]);
  return k.default;
});
const mhchem = once(async () => {
  await katex();
  await import("katex/contrib/mhchem");
});
const mermaid = once(async () => (await import("mermaid")).default);
const viz = once(async () => (await import("@viz-js/viz")).instance());
const chart = once(async () => (await import("chart.js/auto")).default);
const yaml = once(() => import("js-yaml"));
const timeline = once(async () => {
  const [t] = await Promise.all([import("vis-timeline/standalone"), import("vis-timeline/styles/vis-timeline-graph2d.min.css")]);
  return t;
});
const abc = once(async () => (await import("abcjs")).default);

const MATH = extConfig(["math", "svg", "semantics", "annotation", "mrow", "mi", "mo", "mn", "msup", "msub", "mfrac", "msqrt", "mroot", "mtext", "mspace", "mtable", "mtr", "mtd", "munder", "mover", "munderover", "mpadded", "mstyle", "menclose", "path", "line"], ["encoding", "mathvariant", "stretchy", "fence", "separator", "lspace", "rspace", "columnalign", "rowspacing", "columnspacing", "displaystyle", "scriptlevel"], true);
const SVG = extConfig(["svg", "foreignObject"], [], true);
let mathPurifier: ReturnType<typeof purifier> | undefined, svgPurifier: ReturnType<typeof purifier> | undefined;
const cleanMath = (html: string) => (mathPurifier ??= purifier(MATH)).sanitize(html) as unknown as string;
const cleanSvg = (html: string) => (svgPurifier ??= purifier(SVG)).sanitize(html) as unknown as string;

const dark = () => document.documentElement.dataset.base === "dark";
const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));
const source = (el: Element) => el.querySelector(".ext-source")?.textContent ?? "";

function showError(el: HTMLElement, text: string) {
  el.textContent = "";
  const p = document.createElement("p");
  p.className = "ext-error";
  p.textContent = text;
  el.append(p);
}

let seq = 0;
const PALETTE_LIGHT = ["#3b82f6", "#10b981", "#f59e0b", "#ef4444", "#8b5cf6", "#f97316", "#14b8a6", "#ec4899"];
const PALETTE_DARK = ["#60a5fa", "#34d399", "#fbbf24", "#f87171", "#a78bfa", "#fb923c", "#2dd4bf", "#f472b6"];

// The chart library's configuration from the fence's YAML, with palette and theme colours.
export function chartConfig(config: Record<string, any>, isDark: boolean): Record<string, any> {
  const palette = isDark ? PALETTE_DARK : PALETTE_LIGHT;
  const bar = config.type === "bar";
  for (const [i, ds] of (config.data?.datasets ?? []).entries()) {
    if (!ds || typeof ds !== "object") continue;
    const c = palette[i % palette.length];
    ds.backgroundColor ??= c;
    if (!bar) ds.borderColor ??= c;
  }
  config.options ??= {};
  config.options.maintainAspectRatio = false;
  if (isDark) {
    const o = config.options;
    o.color ??= "#c0c0d0";
    o.plugins ??= {};
    o.plugins.legend ??= {};
    o.plugins.legend.labels ??= {};
    o.plugins.legend.labels.color ??= "#c0c0d0";
    for (const axis of ["x", "y"]) {
      if (config.type === "pie" || config.type === "doughnut" || config.type === "polarArea" || config.type === "radar") break;
      o.scales ??= {};
      o.scales[axis] ??= {};
      o.scales[axis].ticks ??= {};
      o.scales[axis].ticks.color ??= "#c0c0d0";
      o.scales[axis].grid ??= {};
      o.scales[axis].grid.color ??= "rgba(255,255,255,0.08)";
    }
  }
  return config;
}

// Labels are drawn as SVG text, so a label's markup is never parsed into the live document; the
// label setting joins the library's own list of settings a diagram's directive or front matter
// may not change.
const mermaidConfig = (m: Mermaid, isDark: boolean) => ({
  startOnLoad: false,
  securityLevel: "strict" as const,
  htmlLabels: false,
  flowchart: { htmlLabels: false },
  secure: [...(m.mermaidAPI.defaultConfig.secure ?? []), "htmlLabels"],
  theme: isDark ? ("dark" as const) : ("default" as const),
});
const drawers: Record<string, (el: HTMLElement) => Promise<void>> = {
  async mermaid(el) {
    try {
      const m = await mermaid();
      m.initialize(mermaidConfig(m, dark()));
      const id = `mermaid-${++seq}`;
      const { svg } = await m.render(id, source(el));
      el.innerHTML = cleanSvg(svg);
      // The sanitizer keeps no style element; the drawing's colours come back as a sheet of
      // its own rules only.
      const css = new DOMParser().parseFromString(svg, "text/html").querySelector("style")?.textContent ?? "";
      const drawn = el.querySelector("svg");
      if (drawn && css) {
        const style = document.createElementNS("http://www.w3.org/2000/svg", "style");
        style.textContent = scopedStyle(css, id);
        drawn.prepend(style);
      }
    } catch (e) {
      console.error("mermaid:", e);
    }
  },
  async graphviz(el) {
    let v;
    try {
      v = await viz();
    } catch {
      return showError(el, "Graphviz: failed to load rendering engine (WASM)");
    }
    try {
      el.innerHTML = cleanSvg(v.renderString(source(el), { format: "svg", engine: "dot" }));
    } catch (e) {
      showError(el, `Graphviz error: ${messageOf(e)}`);
    }
  },
  async charts(el) {
    try {
      const [{ load, CORE_SCHEMA }, Chart] = await Promise.all([yaml(), chart()]);
      const cfg = load(source(el), { schema: CORE_SCHEMA });
      if (!cfg || typeof cfg !== "object" || Array.isArray(cfg)) throw new Error("Chart config must be a YAML object");
      el.textContent = "";
      const box = document.createElement("div");
      box.style.height = "300px";
      box.style.width = "100%";
      box.style.position = "relative";
      const canvas = document.createElement("canvas");
      box.append(canvas);
      el.append(box);
      new Chart(canvas, chartConfig(cfg as Record<string, any>, dark()) as any);
    } catch (e) {
      showError(el, `Chart error: ${messageOf(e)}`);
    }
  },
  async timelines(el) {
    try {
      const items = parseTimeline(source(el));
      const { Timeline } = await timeline();
      el.textContent = "";
      const data = items.map((it, id) => {
        const content = document.createElement("span");
        content.textContent = it.content;
        return { id, start: it.start, end: it.end, content };
      });
      new Timeline(el, data as any, { height: "300px", zoomMin: 24 * 3600 * 1000, zoomMax: 5 * 365 * 24 * 3600 * 1000 });
    } catch (e) {
      showError(el, `Timeline error: ${messageOf(e)}`);
    }
  },
  async music(el) {
    try {
      const a = await abc();
      const text = source(el);
      el.textContent = "";
      const target = document.createElement("div");
      el.append(target);
      a.renderAbc(target, text, { responsive: "resize", staffwidth: 600 });
      target.innerHTML = cleanSvg(target.innerHTML);
    } catch (e) {
      showError(el, `ABC error: ${messageOf(e)}`);
    }
  },
};

async function drawMath(root: HTMLElement, chemical: boolean) {
  const nodes = [...root.querySelectorAll<HTMLElement>(".math[data-tex]")];
  if (!nodes.length) return;
  try {
    const k = await katex();
    if (chemical) await mhchem();
    for (const n of nodes) {
      const html = k.renderToString(n.dataset.tex ?? "", { displayMode: n.classList.contains("math-display"), throwOnError: false, trust: false });
      n.innerHTML = cleanMath(html);
      n.removeAttribute("data-tex");
    }
  } catch (e) {
    console.error("math:", e);
  }
}

// Draws every marked block under `root`; a block that fails shows its error and the rest
// of the page stays as it is.
export async function drawBlocks(root: HTMLElement, on: Set<string>): Promise<void> {
  const jobs: Promise<void>[] = [];
  if (on.has("math")) jobs.push(drawMath(root, on.has("chemical")));
  for (const el of root.querySelectorAll<HTMLElement>(".ext-block[data-ext]")) {
    const draw = drawers[el.dataset.ext ?? ""];
    if (!draw || el.dataset.drawn) continue;
    el.dataset.drawn = "1";
    jobs.push(draw(el).catch((e) => console.error(e)));
  }
  await Promise.all(jobs);
}
