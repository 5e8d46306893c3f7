// The vault's page list, folders and tags as the workspace holds them: read together, indexed
// once per reply, and handed to the side bar, search and the panels, which ask for no list of
// their own.
import { createContext, useCallback, useContext, useMemo, useRef, useState } from "react";
import { commands } from "../ipc/commands";
import { takePagesEarly } from "./pageLoad";
import { emptyIndex, indexFirstRows, indexPages, type Listed, type PageIndex } from "../lib/pagelist";

export interface PageStore {
  index: PageIndex;
  folders: string[];
  tags: string[];
  reload(): Promise<void>;
}

const tagName = (x: any) => (typeof x === "string" ? x : (x.tag ?? x.name ?? String(x)));

export function usePageStore(fail: (e: unknown) => void): PageStore {
  const [index, setIndex] = useState<PageIndex>(emptyIndex);
  const [folders, setFolders] = useState<string[]>([]);
  const [tags, setTags] = useState<string[]>([]);
  // Each load's number: a list that comes after a later load's is not shown.
  const loads = useRef(0);
  const reload = useCallback(async () => {
    const load = ++loads.current;
    try {
      const early = takePagesEarly();
      let p: Listed[];
      if (early) {
        // The first screen at once; the whole list then takes its place, its first rows the same.
        const [first, f] = await early.first;
        if (load !== loads.current) return;
        setIndex(indexFirstRows(first));
        setFolders(f);
        p = await early.whole;
      } else {
        const [all, f] = await Promise.all([commands.list_pages<Listed[]>({ first: null }), commands.list_folders<string[]>()]);
        p = all;
        if (load === loads.current) setFolders(f);
      }
      if (load !== loads.current) return;
      setIndex(indexPages(p));
      // After the pages: the tags come from a listing too, which then finds the pages' files
      // just read instead of reading them all a second time beside the first.
      const t = await commands.list_tags<any[]>().catch(() => []);
      setTags(t.map(tagName));
    } catch (e) {
      fail(e);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return useMemo(() => ({ index, folders, tags, reload }), [index, folders, tags, reload]);
}

const Pages = createContext<PageStore | null>(null);
export const PagesProvider = Pages.Provider;

// The workspace's list; null outside a workspace (a panel shown on its own then asks itself).
export const usePages = () => useContext(Pages);
