// The open page's file: reading it, the auto-save, the kept draft, a newer file that arrives
// under unsaved text, and what a lock saves or holds. The text never lands on a file that moved on.
import { useCallback, useEffect, useRef, useState } from "react";
import { call, commands, type CommandArgs, type CommandName } from "../ipc/commands";
import { listen } from "../ipc/transport";
import { errorText } from "../lib/rules";
import * as store from "../lib/storage";
import type { Meta } from "../lib/pagelist";
import { useVault, type HeldText } from "./vault";

export interface Page {
  meta: Meta;
  content: string;
  path: string;
  // The version of the whole file read or written (a hash of its bytes; read_page and update_page give it).
  version?: string;
}
export type Status = "saved-quiet" | "unsaved" | "saving" | "saved" | "error";
// The file's newer version (null: gone from its path) while the editor holds unsaved text.
export type Moved = { newer: Page | null };

interface Options {
  reload(): Promise<void>;
  fail(e: unknown): void;
  notify(text: string, ms?: number): void;
  autoSaveMs: number;
  // Each page opened starts with its own view: the cover back on, no paste notice.
  onOpen(): void;
}

export function useOpenPage({ reload, fail, notify, autoSaveMs, onOpen }: Options) {
  const v = useVault();
  const [page, setPage] = useState<Page | null>(null);
  const [text, setText] = useState("");
  const [status, setStatus] = useState<Status>("saved-quiet");
  const [draftOffer, setDraftOffer] = useState<string | null>(null);
  const [flagged, setFlagged] = useState<number[]>([]);
  const textRef = useRef(text);
  textRef.current = text;
  const statusRef = useRef(status);
  statusRef.current = status;
  const saveTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const draftSeq = useRef(0);
  const pageRef = useRef<Page | null>(null);
  pageRef.current = page;
  // The version of the page's file the editor's text starts from (a hash of the whole file, so a
  // change of its body alone counts too): a save names it, so it never lands on a file that moved
  // on meanwhile.
  const baseRef = useRef<string | null>(null);
  const saving = useRef<Promise<boolean> | null>(null);
  const [moved, setMoved] = useState<Moved | null>(null);
  const movedRef = useRef<Moved | null>(null);
  const keepBeside = (m: Moved | null) => {
    movedRef.current = m;
    setMoved(m);
  };

  const open = useCallback(async (path: string) => {
    try {
      const p = await commands.read_page<Page>({ path });
      clearTimeout(saveTimer.current);
      setPage(p);
      setText(p.content);
      setStatus("saved-quiet");
      baseRef.current = p.version ?? null;
      keepBeside(null);
      onOpen();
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
      return file.version === base ? null : { newer: file };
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
    baseRef.current = file.version ?? null;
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
        if (pageRef.current?.path === p.path) baseRef.current = saved.version ?? null;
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
    baseRef.current = newer.version ?? null;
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
    // Held until the save lands: a close that stops waiting for it still knows the text.
    leftAtLock.current = { path: p.path, text: content, base: baseRef.current, page: p };
    if (!movedRef.current && (await save(p, content))) leftAtLock.current = null;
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
    if (!movedRef.current) saveTimer.current = setTimeout(() => void save(p, content), autoSaveMs);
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
  // Taken once the page is on screen: a render React sets aside must not take it with it.
  useEffect(() => {
    const h = v.takeHeldText();
    if (!h) return;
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

  const restoreDraft = (draft: string) => {
    change(draft);
    setDraftOffer(null);
  };
  const discardDraft = (p: Page) => {
    store.removeDraft(p.meta.id);
    setDraftOffer(null);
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
  const deletePage = async (p: Page) => {
    try {
      await commands.delete_page({ path: p.path });
      await reload();
      setPage(null);
    } catch (e) {
      fail(e);
    }
  };
  // The page's file left (deleted from the side bar): nothing is open any more.
  const close = () => setPage(null);

  return { page, text, status, moved, draftOffer, flagged, open, change, restoreDraft, discardDraft, keepAsNewPage, replaceNewer, takeNewer, flush, runPageOp, deletePage, close };
}

export type OpenPage = ReturnType<typeof useOpenPage>;
