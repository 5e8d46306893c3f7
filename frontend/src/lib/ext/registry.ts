// The markdown extensions: what each adds, where its toolbar button sits, what it needs.
export type Category = "core" | "science" | "diagrams" | "media" | "planning" | "document";
export const CATEGORIES: { id: Category; name: string }[] = [
  { id: "core", name: "Core" },
  { id: "science", name: "Science" },
  { id: "diagrams", name: "Diagrams & Visuals" },
  { id: "media", name: "Media" },
  { id: "planning", name: "Planning" },
  { id: "document", name: "Document" },
];

export interface Extension {
  id: string;
  name: string;
  description: string;
  category: Category;
  snippet: string;
  order: number;
  deps: string[];
}

export const EXTENSIONS: Extension[] = [
  { id: "math", name: "Math (KaTeX)", description: "Inline $...$ and block $$...$$ formulas", category: "core", order: 10, deps: [], snippet: "$$\n\n$$\n" },
  { id: "callouts", name: "Callouts", description: "Block quotes starting [!type] as coloured notes", category: "core", order: 50, deps: [], snippet: "> [!note]\n> \n" },
  { id: "wikilinks", name: "Wiki-links", description: "[[Page title]] links to other pages", category: "core", order: 55, deps: [], snippet: "[[" },
  { id: "footnotes", name: "Footnotes", description: "[^1] references with their definitions", category: "core", order: 60, deps: [], snippet: "[^1]" },
  { id: "chemical", name: "Chemical (mhchem)", description: "\\ce{...} chemistry inside math", category: "science", order: 15, deps: ["math"], snippet: "$\\ce{H2O}$" },
  { id: "mermaid", name: "Mermaid Diagrams", description: "Diagrams from mermaid code fences", category: "diagrams", order: 70, deps: [], snippet: "```mermaid\ngraph TD\n  A[Start] --> B[End]\n```\n" },
  {
    id: "charts", name: "Charts", description: "Charts from YAML in chart code fences", category: "diagrams", order: 80, deps: [],
    snippet: "```chart\ntype: bar\ndata:\n  labels: [A, B, C]\n  datasets:\n    - label: Series 1\n      data: [3, 5, 2]\n```\n",
  },
  { id: "graphviz", name: "Graphviz", description: "Graphs from dot code fences", category: "diagrams", order: 85, deps: [], snippet: "```dot\ndigraph {\n  a -> b;\n  b -> c;\n}\n```\n" },
  {
    id: "timelines", name: "Timelines", description: "Timelines of dated items", category: "diagrams", order: 88, deps: [],
    snippet: "```timeline\n- 2024-01-15: Kick-off\n- 2024-03-01: First release\n- 2024-06-30: Review\n```\n",
  },
  { id: "music", name: "Music (ABC)", description: "Sheet music from ABC notation", category: "media", order: 70, deps: [], snippet: "```abc\nX:1\nT:Tune\nM:4/4\nL:1/8\nK:C\nCDEF GABc|\n```\n" },
  { id: "embeds", name: "Embeds", description: "@[type](url) frames from allowed sites", category: "media", order: 80, deps: [], snippet: "@[youtube](https://www.youtube.com/watch?v=VIDEO_ID)\n" },
  { id: "kanban", name: "Kanban Boards", description: "Boards of columns and cards", category: "planning", order: 95, deps: [], snippet: "```kanban\n## To Do\n- [ ] Task\n## In Progress\n- [ ] Task\n## Done\n- [x] Task\n```\n" },
  {
    id: "spreadsheets", name: "Spreadsheets", description: "Tables with SUM, AVG, COUNT and arithmetic", category: "planning", order: 100, deps: [],
    snippet: "```spreadsheet\nQuarter, Revenue, Cost\nQ1, 100, 60\nQ2, 120, 70\nQ3, 90, 50\nQ4, 140, 80\nTotal, =SUM(B2:B5), =SUM(C2:C5)\n```\n",
  },
  { id: "toc", name: "Table of Contents", description: "[[toc]] lists the page's headings", category: "document", order: 90, deps: [], snippet: "[[toc]]\n" },
  { id: "presentations", name: "Presentations", description: "Horizontal rules split the page into slides", category: "document", order: 95, deps: [], snippet: "\n---\n\n## Slide title\n\nSlide text\n" },
];

// The setting laid over the defaults (all on); an extension whose dependency is off is off.
export function enabledExtensions(setting: unknown): Set<string> {
  const map = setting && typeof setting === "object" ? (setting as Record<string, unknown>) : {};
  const on = new Set(EXTENSIONS.filter((e) => map[e.id] !== false).map((e) => e.id));
  for (const e of EXTENSIONS) if (e.deps.some((d) => !on.has(d))) on.delete(e.id);
  return on;
}

export const toolbarExtensions = (on: Set<string>) =>
  EXTENSIONS.filter((e) => on.has(e.id) && e.snippet).sort((a, b) => a.order - b.order);
