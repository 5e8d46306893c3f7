// The panels shown in the open page's place: which one shows, Escape closing the ones that
// close, and the panels themselves.
import { useEffect, useState } from "react";
import { GeneratorPanel } from "./GeneratorPanel";
import { History } from "./History";
import { ImportPanel } from "./import/ImportPanel";
import { Folders } from "./Inspector";
import type { Page } from "./openPage";
import type { PageStore } from "./pages";
import { Secrets } from "./Secrets";
import { SettingsPanel } from "./settings/SettingsPanel";
import type { ShareRequest } from "./share/OpenShare";
import { SharesPanel } from "./share/SharesPanel";
import type { Panel } from "./Sidebar";
import { Trash } from "./Trash";
import type { useServerCheck } from "./Updates";
import { useVault } from "./vault";

export function usePanels() {
  const [panel, setPanel] = useState<Panel>(null);
  // The import panel stays while the user looks elsewhere, so a running import keeps its progress.
  const [importKept, setImportKept] = useState(false);
  const openImport = (on: boolean) => {
    setPanel(on ? "import" : null);
    if (on) setImportKept(true);
  };
  const closeImport = () => {
    setPanel(null);
    setImportKept(false);
  };
  const closable = panel === "settings" || panel === "generator" || panel === "import" || panel === "share";
  useEffect(() => {
    if (!closable) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      // A dialog over the panel takes its own Escape.
      if (e.target instanceof Element && e.target.closest("[role='dialog']")) return;
      setPanel(null);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [closable]);
  return { panel, setPanel, importKept, openImport, closeImport };
}

interface Props {
  panels: ReturnType<typeof usePanels>;
  pages: PageStore;
  // The open page, whose versions the history shows.
  page: Page | null;
  open(path: string): Promise<void>;
  show(path: string): void;
  showFolder(folder: string): void;
  serverCheck: ReturnType<typeof useServerCheck>;
  theme: string;
  setTheme(t: string): void;
  notify(text: string, ms?: number): void;
  fail(e: unknown): void;
}

export function Panels({ panels, pages, page, open, show, showFolder, serverCheck, theme, setTheme, notify, fail }: Props) {
  const config = useVault().config ?? {};
  const [shareRequest, setShareRequest] = useState<ShareRequest | null>(null);
  const { panel, setPanel, importKept, openImport, closeImport } = panels;
  const { index, folders, reload } = pages;
  const close = () => setPanel(null);
  const history = page && <History key={page.path} path={page.path} onError={fail} onRestored={() => void open(page.path)} />;
  return (
    <>
      {panel === "settings" && (
        <SettingsPanel
          theme={theme}
          setTheme={setTheme}
          onError={fail}
          onClose={close}
          trash={<Trash onError={fail} onChanged={reload} />}
          onImport={() => openImport(true)}
          onPagesChanged={() => void reload()}
          onOpenPage={show}
          notify={notify}
          onOpenShares={() => setPanel("share")}
          history={history || <p className="muted">Open a page to see its versions.</p>}
        />
      )}
      {panel === "generator" && <GeneratorPanel clipboardSeconds={Number(config.clipboard_clear_seconds ?? 30)} onError={fail} onClose={close} />}
      {panel === "trash" && <Trash onError={fail} onChanged={reload} />}
      {panel === "secrets" && <Secrets version={index} onOpenPage={show} />}
      {importKept && (
        <div hidden={panel !== "import"}>
          <ImportPanel pages={index.all} onClose={closeImport} onPagesChanged={() => void reload()} onShowFolder={showFolder} />
        </div>
      )}
      {panel === "share" && (
        <SharesPanel
          checking={serverCheck.enabled}
          pending={serverCheck.shares}
          request={shareRequest}
          folders={folders}
          onOpenPending={(s) => setShareRequest((r) => ({ reference: s.id, password: s.share_password ?? "", n: (r?.n ?? 0) + 1 }))}
          onCheck={serverCheck.checkNow}
          onImported={() => void reload()}
          onOpenPage={show}
          onClose={close}
        />
      )}
      {panel === "folders" && <Folders folders={folders} onError={fail} onChanged={reload} />}
      {panel === "history" && history}
    </>
  );
}
