// The side bar: search, its tools, the new page's title, the page list (or the search's hits in
// its place) and the buttons that open the panels.
import { useState, type ReactNode } from "react";
import * as store from "../lib/storage";
import { PageList } from "./PageList";
import type { PageStore } from "./pages";

export type Panel = null | "settings" | "trash" | "history" | "folders" | "generator" | "import" | "share" | "secrets";

interface Props {
  pages: PageStore;
  search: { box: ReactNode; results: ReactNode };
  density: "compact" | "detailed";
  setDensity(d: "compact" | "detailed"): void;
  theme: string;
  onTheme(): void;
  onScale(d: number): void;
  onLock(): void;
  // True once the page is made (the title's box then closes).
  onCreate(title: string): Promise<boolean>;
  current?: string;
  open(path: string): void;
  reveal: { folder: string; n: number } | null;
  onDeleted(paths: string[]): void;
  panel: Panel;
  setPanel(p: Panel): void;
  openImport(on: boolean): void;
  shares: number;
}

export function Sidebar(p: Props) {
  const [newTitle, setNewTitle] = useState<string | null>(null);
  const toggle = (to: Panel) => p.setPanel(p.panel === to ? null : to);
  return (
    <aside className="sidebar" aria-label="Pages">
      <div className="row">{p.search.box}</div>
      <div className="row tools">
        <button onClick={() => setNewTitle("")}>+ Page</button>
        <button onClick={p.onTheme} title={`Theme: ${p.theme}`}>
          Theme
        </button>
        <button onClick={() => p.onScale(-0.05)}>A-</button>
        <button onClick={() => p.onScale(0.05)}>A+</button>
        <button
          onClick={() => {
            const d = p.density === "compact" ? "detailed" : "compact";
            p.setDensity(d);
            store.storeSidebarDensity(d);
          }}
        >
          {p.density === "compact" ? "Detailed" : "Compact"}
        </button>
        <button onClick={p.onLock}>Lock</button>
      </div>
      {newTitle !== null && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            const t = newTitle.trim();
            if (t) void p.onCreate(t).then((made) => made && setNewTitle(null));
          }}
        >
          <input autoFocus aria-label="New page title" value={newTitle} onChange={(e) => setNewTitle(e.target.value)} onKeyDown={(e) => e.key === "Escape" && setNewTitle(null)} />
        </form>
      )}
      <div className="sidebar-list">
        {p.search.results ?? (
          <PageList index={p.pages.index} folders={p.pages.folders} tags={p.pages.tags} current={p.current} open={p.open} density={p.density} reveal={p.reveal} onDeleted={p.onDeleted} />
        )}
      </div>
      <div className="row tools">
        <button onClick={() => toggle("folders")}>Folders</button>
        <button onClick={() => toggle("generator")}>Generator</button>
        <button onClick={() => toggle("secrets")}>Secrets</button>
        <button onClick={() => toggle("trash")}>Trash</button>
        <button onClick={() => p.openImport(p.panel !== "import")}>Import</button>
        <button aria-pressed={p.panel === "share"} onClick={() => toggle("share")}>
          Shares{p.shares > 0 ? ` (${p.shares})` : ""}
        </button>
        <button onClick={() => toggle("settings")}>Settings</button>
      </div>
    </aside>
  );
}
