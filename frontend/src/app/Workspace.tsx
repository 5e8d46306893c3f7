// The workspace: side bar with pages, folders, tags and search; the page with its editor,
// preview and secret cards; trash, version history and the core settings.
import { useCallback, useEffect, useRef, useState } from "react";
import { call, commands, type CommandArgs, type CommandName } from "../ipc/commands";
import { listen } from "../ipc/transport";
import { splitLines } from "../lib/blocks";
import { clampScale, credentialLines, errorText, nextTheme } from "../lib/rules";
import * as store from "../lib/storage";
import { Editor } from "./Editor";
import { Folders, Inspector } from "./Inspector";
import { GeneratorPanel } from "./GeneratorPanel";
import { SettingsPanel } from "./settings/SettingsPanel";
import type { Meta } from "../lib/pagelist";
import { PagesProvider, usePageStore } from "./pages";
import { Sidebar, type Panel } from "./Sidebar";
import { useSearch } from "./Search";
import { extensionsOn } from "../lib/sections";
import { EncryptedCover } from "./EncryptedCover";
import { Trash } from "./Trash";
import { Secrets } from "./Secrets";
import { History } from "./History";
import { ImportPanel } from "./import/ImportPanel";
import { UpdateNotice, useServerCheck } from "./Updates";
import { PageTools } from "./PageTools";
import { Preview } from "./Preview";
import { SecretCards } from "./SecretCards";
import { AttachDialog, Attachments, sourceOfFile, type Source } from "./Attachments";
import { PageMenu } from "./PageMenu";
import { PageChanged } from "./PageChanged";
import { ShareDialog, type ShareTarget } from "./share/ShareDialog";
import { SharesPanel } from "./share/SharesPanel";
import type { ShareRequest } from "./share/OpenShare";
import { dialog } from "../ipc/builtins";
import { mediaReference } from "../lib/media";
import { useVault, type HeldText } from "./vault";

interface Page {
  meta: Meta;
  content: string;
  path: string;
}
// The folders agent memory is kept in.
const isMemoryFolder = (folder: string) => folder === "ai/memory" || folder.startsWith("ai/memory/");
type Status = "saved-quiet" | "unsaved" | "saving" | "saved" | "error";
// The file's newer version (null: gone from its path) while the editor holds unsaved text.
type Moved = { newer: Page | null };

export function Workspace({ theme, setTheme, notify }: { theme: string; setTheme(t: string): void; notify(text: string, ms?: number): void }) {
  const v = useVault();
  const config = v.config ?? {};
  const [density, setDensity] = useState(store.sidebarDensity());
  const [width] = useState(store.sidebarWidth());
  const [page, setPage] = useState<Page | null>(null);
  const [text, setText] = useState("");
  const [status, setStatus] = useState<Status>("saved-quiet");
  const [mode, setMode] = useState(store.editorMode());
  const [panel, setPanel] = useState<Panel>(null);
  const [error, setError] = useState<string | null>(null);
  const [draftOffer, setDraftOffer] = useState<string | null>(null);
  const [paste, setPaste] = useState<{ n: number; from: number; to: number } | null>(null);
  const [select, setSelect] = useState<{ from: number; to: number } | null>(null);
  const [insert, setInsert] = useState<{ text: string; n: number } | null>(null);
  const [revealed, setRevealed] = useState(false);
  const [flagged, setFlagged] = useState<number[]>([]);
  const [inspector, setInspector] = useState(false);
  // The import panel stays while the user looks elsewhere, so a running import keeps its progress.
  const [importKept, setImportKept] = useState(false);
  const [present, setPresent] = useState(0);
  const [reveal, setReveal] = useState<{ folder: string; n: number } | null>(null);
  const [attach, setAttach] = useState<{ source: Source | null } | null>(null);
  const [mediaVersion, setMediaVersion] = useState(0);
  const [sharing, setSharing] = useState<ShareTarget | null>(null);
  const [shareRequest, setShareRequest] = useState<ShareRequest | null>(null);
  const textRef = useRef(text);
  textRef.current = text;
  const statusRef = useRef(status);
  statusRef.current = status;
  const saveTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const draftSeq = useRef(0);
  const pageRef = useRef<Page | null>(null);
  pageRef.current = page;
  // The version of the page's file the editor's text starts from (its updated_at): a save
  // names it, so it never lands on a file that moved on meanwhile.
  const baseRef = useRef<string | null>(null);
  const saving = useRef<Promise<boolean> | null>(null);
  const [moved, setMoved] = useState<Moved | null>(null);
  const movedRef = useRef<Moved | null>(null);
  const keepBeside = (m: Moved | null) => {
    movedRef.current = m;
    setMoved(m);
  };
  const fail = (e: unknown) => setError(errorText(e));
  const serverCheck = useServerCheck(config.server_enabled === true, notify);

  const pages = usePageStore(fail);
  const { index, folders, reload } = pages;

  const open = useCallback(async (path: string) => {
    try {
      const p = await commands.read_page<Page>({ path });
      clearTimeout(saveTimer.current);
      setPage(p);
      setText(p.content);
      setStatus("saved-quiet");
      baseRef.current = p.meta.updated_at;
      keepBeside(null);
      setRevealed(false);
      setPaste(null);
      const draft = store.readDraft(p.meta.id);
      if (draft !== null && draft !== p.content) setDraftOffer(draft);
      else {
        setDraftOffer(null);
        if (draft !== null) store.removeDraft(p.meta.id);
      }
    } catch (e) {
      fail(e);
    }
  }, []);

  // The lines that keep an auto-encrypted page encrypted.
  useEffect(() => {
    if (!page?.meta.auto_encrypted) return setFlagged([]);
    let live = true;
    commands.plaintext_secret_findings<{ line: number }[]>({ content: text }).then(
      (f) => live && setFlagged(f.map((x) => x.line)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [page, text]);

  const selectLines = (lines: number[]) => {
    const all = splitLines(text);
    const first = all[Math.min(...lines) - 1], last = all[Math.max(...lines) - 1];
    if (first && last) setSelect({ from: first.start, to: last.end });
  };

  useEffect(() => {
    void reload();
    const off = listen("pages-changed", () => {
      void reload();
      void follow();
    });
    return () => void off.then((f) => f());
  }, [reload]);

  // The open page's file as it is now, when it is no longer the version the text starts from.
  const movedOn = async (path: string): Promise<Moved | null> => {
    const base = baseRef.current;
    try {
      const file = await commands.read_page<Page>({ path });
      // A save of ours that landed meanwhile is newer than what was read.
      if (baseRef.current !== base) return null;
      return file.meta.updated_at === base ? null : { newer: file };
    } catch (e) {
      // Only a missing file says the page left; any other failure says nothing of the file.
      return errorText(e).startsWith("page not found") ? { newer: null } : null;
    }
  };
  const unsaved = () => movedRef.current !== null || ["unsaved", "saving", "error"].includes(statusRef.current);
  const take = (file: Page) => {
    clearTimeout(saveTimer.current);
    setPage(file);
    setText(file.content);
    setStatus("saved-quiet");
    baseRef.current = file.meta.updated_at;
    keepBeside(null);
  };
  // After a change elsewhere: a clean editor shows the file as it is now; unsaved text stays,
  // with the newer file kept beside it until the user chooses.
  const follow = async () => {
    const p = pageRef.current;
    if (!p) return;
    await saving.current;
    const m = await movedOn(p.path);
    if (pageRef.current?.path !== p.path) return;
    if (!m) {
      if (movedRef.current) {
        keepBeside(null);
        await save(p, textRef.current);
      }
      return;
    }
    if (unsaved()) {
      clearTimeout(saveTimer.current);
      keepBeside(m);
    } else if (m.newer) take(m.newer);
    else fail(`page not found: ${p.path}`);
  };

  const save = async (p: Page, content: string): Promise<boolean> => {
    setStatus("saving");
    const run = (async () => {
      try {
        const saved = await commands.update_page<Page>({ path: p.path, content, ifMatch: baseRef.current });
        if (pageRef.current?.path === p.path) baseRef.current = saved.meta.updated_at;
        store.removeDraft(p.meta.id);
        setStatus("saved");
        setTimeout(() => setStatus((s) => (s === "saved" ? "saved-quiet" : s)), 2000);
        return true;
      } catch (e) {
        // Refused over a newer file: the notice says so, the text stays.
        const m = await movedOn(p.path);
        if (m && pageRef.current?.path === p.path) {
          clearTimeout(saveTimer.current);
          setStatus("unsaved");
          keepBeside(m);
          return false;
        }
        setStatus("error");
        fail(e);
        return false;
      }
    })();
    saving.current = run;
    const ok = await run;
    if (saving.current === run) saving.current = null;
    return ok;
  };

  const keepAsNewPage = async () => {
    const p = pageRef.current;
    if (!p) return;
    const made = await commands.create_page<Page>({ title: `${p.meta.title} (my edit)`, folder: p.meta.folder.trim() || "general", content: textRef.current });
    store.removeDraft(p.meta.id);
    keepBeside(null);
    await reload();
    await open(made.path);
  };
  const replaceNewer = async () => {
    const newer = movedRef.current?.newer;
    if (!newer) return;
    setPage(newer);
    pageRef.current = newer;
    baseRef.current = newer.meta.updated_at;
    keepBeside(null);
    await save(newer, textRef.current);
  };
  const takeNewer = () => {
    const p = pageRef.current, newer = movedRef.current?.newer;
    if (!p || !newer) return;
    store.removeDraft(p.meta.id);
    take(newer);
  };

  // A lock saves what is typed first. Text it could not save, or that must not be saved because
  // the file moved on under it, the vault holds for the unlock, with the version it starts from.
  const leftAtLock = useRef<Omit<HeldText, "vaultDir"> | null>(null);
  const saveForLock = useRef(async () => {});
  saveForLock.current = async () => {
    leftAtLock.current = null;
    await saving.current;
    const p = pageRef.current;
    if (!p || !unsaved()) return;
    clearTimeout(saveTimer.current);
    const content = textRef.current;
    if (movedRef.current || !(await save(p, content))) leftAtLock.current = { path: p.path, text: content, base: baseRef.current, page: p };
  };
  useEffect(() => {
    v.setLockGuard({ save: () => saveForLock.current(), unsaved: () => leftAtLock.current });
    return () => v.setLockGuard(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const change = (content: string) => {
    const p = pageRef.current;
    if (!p || content === text) return;
    setText(content);
    setStatus("unsaved");
    statusRef.current = "unsaved";
    clearTimeout(saveTimer.current);
    // Beside a newer file nothing is saved until the user has chosen.
    if (!movedRef.current) saveTimer.current = setTimeout(() => void save(p, content), Number(config.auto_save_delay_ms ?? 5000));
    keepDraft(p, content);
  };
  const keepDraft = (p: Page, content: string) => {
    if (p.meta.encrypted) return;
    const seq = ++draftSeq.current;
    commands.plaintext_secret_findings<unknown[]>({ content }).then(
      (f) => seq === draftSeq.current && store.keepDraft(p.meta.id, content, f.length),
      () => {},
    );
  };

  // Text a lock held comes back into its page, unsaved. It is saved at once if the file is still
  // the version it starts from; else it stays beside the newer file, with the notice, as before.
  const held = useRef<HeldText | null | undefined>(undefined);
  if (held.current === undefined) held.current = v.takeHeldText();
  useEffect(() => {
    const h = held.current;
    if (!h) return;
    held.current = null;
    const p = h.page as Page;
    clearTimeout(saveTimer.current);
    setPage(p);
    pageRef.current = p;
    setText(h.text);
    textRef.current = h.text;
    setStatus("unsaved");
    statusRef.current = "unsaved";
    baseRef.current = h.base;
    keepBeside(null);
    keepDraft(p, h.text);
    void (async () => {
      const m = await movedOn(p.path);
      if (pageRef.current?.path !== p.path) return;
      if (m) keepBeside(m);
      else await save(p, h.text);
    })();
    notify("The text typed before the lock is back in its page.");
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const onPaste = (pasted: string, from: number, to: number) => {
    commands.plaintext_secret_findings<unknown[]>({ content: pasted }).then(
      (f) => setPaste(f.length ? { n: f.length, from, to } : null),
      () => {},
    );
  };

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
  // The preview presents; in edit mode it is shown first, so that it is there to present.
  const presentPage = () => {
    if (mode !== "edit") return setPresent((n) => n + 1);
    chooseMode("split");
    setTimeout(() => setPresent((n) => n + 1), 0);
  };
  const openImport = (on: boolean) => {
    setPanel(on ? "import" : null);
    if (on) setImportKept(true);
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

  // A page command works on the file, so an edit still waiting for the auto-save goes first.
  const flush = async () => {
    const p = pageRef.current;
    if (!p) return;
    if (!movedRef.current && statusRef.current === "unsaved") {
      clearTimeout(saveTimer.current);
      await save(p, textRef.current);
    }
    // The command would read the file over text that is still to be placed.
    if (movedRef.current) throw new Error("Your text is not saved yet: choose in the notice above the page what becomes of it.");
  };
  const runPageOp = async <N extends CommandName>(cmd: N, args: CommandArgs[N]) => {
    try {
      await flush();
      const p = (await call(cmd, args)) as Page;
      await reload();
      await open(p.path);
    } catch (e) {
      fail(e);
    }
  };
  const pageAction = async (cmd: "toggle_pin" | "delete_page") => {
    if (!page) return;
    if (cmd !== "delete_page") return runPageOp(cmd, { path: page.path });
    try {
      await commands.delete_page({ path: page.path });
      await reload();
      setPage(null);
    } catch (e) {
      fail(e);
    }
  };

  const attachFiles = (files: File[]) => {
    if (files.length) sourceOfFile(files[0]).then((source) => setAttach({ source }), fail);
  };
  const exportMedia = async (mdPath: string) => {
    if (!page) return;
    try {
      const dest = await dialog.save("Export attachment", mdPath.slice(7));
      if (dest) await commands.export_media({ relPath: `${page.meta.folder.trim()}/${mdPath}`, destPath: dest });
    } catch (e) {
      fail(e);
    }
  };

  const chooseMode = (m: store.EditorMode) => {
    setMode(m);
    store.storeEditorMode(m);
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

  const fontSize = Number(config.editor_font_size ?? 14);
  const editable = !!page && !(page.meta.encrypted && !page.meta.auto_encrypted && !revealed && config.encrypted_page_display !== "auto_reveal");
  const covered = !!page && page.meta.encrypted && !page.meta.auto_encrypted && !revealed && config.encrypted_page_display !== "auto_reveal";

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
          if (page && gone.includes(page.path)) setPage(null);
        }}
        panel={panel}
        setPanel={setPanel}
        openImport={openImport}
        shares={serverCheck.shares.length}
      />
      <main className="main">
        <UpdateNotice />
        {error && (
          <p role="alert" className="error">
            {error} <button onClick={() => setError(null)}>✕</button>
          </p>
        )}
        {panel === "settings" && (
          <SettingsPanel
            theme={theme}
            setTheme={setTheme}
            onError={fail}
            onClose={() => setPanel(null)}
            trash={<Trash onError={fail} onChanged={reload} />}
            onImport={() => openImport(true)}
            onPagesChanged={() => void reload()}
            onOpenPage={show}
            notify={notify}
            onOpenShares={() => setPanel("share")}
            history={page ? <History key={page.path} path={page.path} onError={fail} onRestored={() => void open(page.path)} /> : <p className="muted">Open a page to see its versions.</p>}
          />
        )}
        {panel === "generator" && <GeneratorPanel clipboardSeconds={Number(config.clipboard_clear_seconds ?? 30)} onError={fail} onClose={() => setPanel(null)} />}
        {panel === "trash" && <Trash onError={fail} onChanged={reload} />}
        {panel === "secrets" && <Secrets version={index} onOpenPage={show} />}
        {importKept && (
          <div hidden={panel !== "import"}>
            <ImportPanel
              pages={index.all}
              onClose={() => {
                setPanel(null);
                setImportKept(false);
              }}
              onPagesChanged={() => void reload()}
              onShowFolder={showFolder}
            />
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
            onClose={() => setPanel(null)}
          />
        )}
        {panel === "folders" && <Folders folders={folders} onError={fail} onChanged={reload} />}
        {panel === "history" && page && <History key={page.path} path={page.path} onError={fail} onRestored={() => void open(page.path)} />}
        {!panel && !page && <p className="muted center">Choose a page or create one.</p>}
        {!panel && page && (
          <>
            <header className="page-head row">
              <h2 className="grow">{page.meta.title}</h2>
              <span className={`status ${status}`} data-testid="save-status">
                {status === "unsaved" ? "unsaved" : status === "saving" ? "saving" : status === "saved" ? "saved" : status === "error" ? "error" : ""}
              </span>
              {(["edit", "split", "preview"] as const).map((m) => (
                <button key={m} aria-pressed={mode === m} onClick={() => chooseMode(m)}>
                  {m[0].toUpperCase() + m.slice(1)}
                </button>
              ))}
              <button onClick={() => void pageAction("toggle_pin")}>{page.meta.pinned ? "Unpin" : "Pin"}</button>
              <button aria-pressed={inspector} onClick={() => setInspector(!inspector)}>Inspector</button>
              <button onClick={() => setPanel("history")}>History</button>
              <button onClick={() => void pageAction("delete_page")}>Delete</button>
              <PageMenu
                entries={[
                  { label: "Share…", onSelect: () => void flush().then(() => setSharing({ path: page.path, title: page.meta.title }), fail) },
                  { label: page.meta.encrypted && !page.meta.auto_encrypted ? "Remove page encryption" : "Encrypt page", onSelect: () => void runPageOp("toggle_encryption", { path: page.path }) },
                  { label: "Move to…", onSelect: () => setInspector(true) },
                  { label: "Duplicate", onSelect: () => void runPageOp("duplicate_page", { path: page.path }) },
                  { label: "Print…", onSelect: () => void flush().then(() => commands.print_window()).catch(fail) },
                  { label: "Present", disabled: !extensionsOn(config.markdown_extensions).presentations, onSelect: presentPage },
                ]}
              />
            </header>
            {sharing && (
              <ShareDialog target={sharing} clipboardSeconds={Number(config.clipboard_clear_seconds ?? 30)} onClose={() => setSharing(null)} />
            )}
            {inspector && <Inspector page={page} folders={folders} run={runPageOp} />}
            {isMemoryFolder(page.meta.folder) && (
              <p className="band row" data-testid="memory-review">
                <span className="grow">
                  Agent memory{page.meta.written_by_name ? ` written by ${page.meta.written_by_name}` : ""}: {page.meta.reviewed ? "reviewed." : "not reviewed yet."}
                </span>
                <button onClick={() => void runPageOp("set_memory_reviewed", { path: page.path, reviewed: !page.meta.reviewed })}>
                  {page.meta.reviewed ? "Mark as not reviewed" : "Mark as reviewed"}
                </button>
              </p>
            )}
            {page.meta.encrypted && (
              <p className="band">
                {page.meta.auto_encrypted ? (
                  <>
                    Stored encrypted while it holds {credentialLines(flagged.length)}.{" "}
                    {flagged.length > 0 && <button onClick={() => selectLines(flagged)}>Convert them to a secret</button>}
                  </>
                ) : (
                  "Fully encrypted page. Notes and secrets alike are ciphertext on disk. Not in content search."
                )}
              </p>
            )}
            {draftOffer !== null && (
              <div className="notice row">
                <span className="grow">An unsaved draft of this page was kept.</span>
                <button onClick={() => { change(draftOffer); setDraftOffer(null); }}>Restore draft</button>
                <button onClick={() => { store.removeDraft(page.meta.id); setDraftOffer(null); }}>Discard</button>
              </div>
            )}
            {moved && <PageChanged newer={moved.newer} onKeepAsNew={keepAsNewPage} onReplace={replaceNewer} onTakeNewer={takeNewer} />}
            {paste && (
              <div className="notice row" role="status">
                <span className="grow">This paste has {credentialLines(paste.n)}.</span>
                <button onClick={() => { setSelect({ from: paste.from, to: paste.to }); setPaste(null); }}>Convert to a secret</button>
                <button onClick={() => setPaste(null)}>Not now</button>
              </div>
            )}
            {covered ? (
              <EncryptedCover title={page.meta.title} display={String(config.encrypted_page_display ?? "lock_overlay")} onReveal={() => setRevealed(true)} />
            ) : (
              <>
                {editable && mode !== "preview" && (
                  <PageTools
                    clipboardSeconds={Number(config.clipboard_clear_seconds ?? 30)}
                    onInsert={(t) => setInsert((x) => ({ text: t, n: (x?.n ?? 0) + 1 }))}
                    onAttach={() => setAttach({ source: null })}
                  />
                )}
                <div className={`panes mode-${mode}`}>
                  {mode !== "preview" && (
                    <Editor docKey={page.path} text={text} fontSize={fontSize} readOnly={!editable} onChange={change} onPaste={onPaste} selectRange={select} insert={insert} onFiles={attachFiles} autoHideSeconds={Number(config.secret_auto_hide_seconds ?? 30)} />
                  )}
                  {mode !== "edit" && <Preview text={text} fontSize={fontSize} present={present} folder={page.meta.folder} mediaVersion={mediaVersion} onMediaLink={(m) => void exportMedia(m)} onWikiLink={(t) => { const p = index.byTitle.get(t.toLowerCase()); if (p) show(p.path); }} />}
                </div>
                <SecretCards
                  text={text}
                  pagePath={page.path}
                  editable={editable}
                  autoHideSeconds={Number(config.secret_auto_hide_seconds ?? 30)}
                  clipboardSeconds={Number(config.clipboard_clear_seconds ?? 30)}
                  onText={change}
                  onError={(e) => setError(e)}
                  onShare={(label) => void flush().then(() => setSharing({ path: page.path, title: page.meta.title, secretLabel: label }), fail)}
                />
                <Attachments folder={page.meta.folder} pagePath={page.path} text={text} version={mediaVersion} onChanged={() => setMediaVersion((n) => n + 1)} onError={fail} />
                {attach && (
                  <AttachDialog
                    folder={page.meta.folder}
                    initial={attach.source}
                    sealDefault={config.attachment_encrypt_default === true || page.meta.encrypted}
                    onClose={() => setAttach(null)}
                    onAttached={(info, name) => {
                      setAttach(null);
                      setMediaVersion((n) => n + 1);
                      setInsert((x) => ({ text: mediaReference(info.md_path, name), n: (x?.n ?? 0) + 1 }));
                    }}
                  />
                )}
              </>
            )}
          </>
        )}
      </main>
    </div>
    </PagesProvider>
  );
}
