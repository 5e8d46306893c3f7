// The workspace: side bar with pages, folders, tags and search; the page with its editor,
// preview and secret cards; trash, version history and the core settings.
import { useCallback, useState } from "react";
import { commands } from "../ipc/commands";
import { clampScale, errorText, nextTheme } from "../lib/rules";
import * as store from "../lib/storage";
import { useOpenPage, type Page } from "./openPage";
import { usePageLook } from "./pageLook";
import { PagesProvider, usePageStore } from "./pages";
import { PageView } from "./PageView";
import { Panels, usePanels } from "./Panels";
import { useSearch } from "./Search";
import { Sidebar } from "./Sidebar";
import { UpdateNotice, useServerCheck } from "./Updates";
import { useVault } from "./vault";

export function Workspace({ theme, setTheme, notify }: { theme: string; setTheme(t: string): void; notify(text: string, ms?: number): void }) {
  const v = useVault();
  const config = v.config ?? {};
  const [density, setDensity] = useState(store.sidebarDensity());
  const [width] = useState(store.sidebarWidth());
  const [error, setError] = useState<string | null>(null);
  const [reveal, setReveal] = useState<{ folder: string; n: number } | null>(null);
  const fail = (e: unknown) => setError(errorText(e));
  const serverCheck = useServerCheck(config.server_enabled === true, notify);
  const pages = usePageStore(fail);
  const { reload } = pages;
  const look = usePageLook();
  const doc = useOpenPage({ reload, fail, notify, autoSaveMs: Number(config.auto_save_delay_ms ?? 5000), onOpen: look.reset });
  const { page, open } = doc;
  const panels = usePanels();
  const { panel, setPanel } = panels;

  // A page the user asks for opens in place of any panel.
  const show = useCallback(
    (path: string) => {
      setPanel(null);
      void open(path);
    },
    [open],
  );
  const search = useSearch({ density, open: show });
  // The side bar opens a folder and brings it into view, the panel giving way to it.
  const showFolder = useCallback((folder: string) => {
    setPanel(null);
    search.clear();
    setReveal((r) => ({ folder, n: (r?.n ?? 0) + 1 }));
  }, [search.clear]);

  const create = async (title: string) => {
    try {
      const p = await commands.create_page<Page>({ title, folder: "general", content: "" });
      setPanel(null);
      await reload();
      await open(p.path);
      return true;
    } catch (e) {
      fail(e);
      return false;
    }
  };
  const cycleTheme = () => {
    const t = nextTheme(theme);
    setTheme(t);
    v.saveConfig({ theme: t }).catch(fail);
  };
  const scale = (d: number) => {
    const s = clampScale(Number(config.ui_scale ?? 1) + d);
    document.documentElement.style.zoom = String(s);
    v.saveConfig({ ui_scale: s }).catch(fail);
  };

  return (
    <PagesProvider value={pages}>
    <div className={`workspace density-${density}`} style={{ gridTemplateColumns: `${width}px 1fr` }}>
      <Sidebar
        pages={pages}
        search={search}
        density={density}
        setDensity={setDensity}
        theme={theme}
        onTheme={cycleTheme}
        onScale={scale}
        onLock={() => v.lock("manual")}
        onCreate={create}
        current={page?.path}
        open={show}
        reveal={reveal}
        onDeleted={(gone) => {
          void reload();
          if (page && gone.includes(page.path)) doc.close();
        }}
        panel={panel}
        setPanel={setPanel}
        openImport={panels.openImport}
        shares={serverCheck.shares.length}
      />
      <main className="main">
        <UpdateNotice />
        {error && (
          <p role="alert" className="error">
            {error} <button onClick={() => setError(null)}>✕</button>
          </p>
        )}
        <Panels panels={panels} pages={pages} page={page} open={open} show={show} showFolder={showFolder} serverCheck={serverCheck} theme={theme} setTheme={setTheme} notify={notify} fail={fail} />
        {!panel && !page && <p className="muted center">Choose a page or create one.</p>}
        {!panel && page && (
          <PageView page={page} doc={doc} view={look} folders={pages.folders} index={pages.index} show={show} onHistory={() => setPanel("history")} fail={fail} onError={setError} />
        )}
      </main>
    </div>
    </PagesProvider>
  );
}
