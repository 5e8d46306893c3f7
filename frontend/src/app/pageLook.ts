// How the open page is shown: the editor's mode, the inspector, an encrypted page's cover lifted,
// the paste notice, the selection and text the editor is handed, presenting, and the attach and
// share dialogs. It lives in the workspace, so a panel shown in the page's place changes none of it.
import { useCallback, useState } from "react";
import * as store from "../lib/storage";
import type { Source } from "./Attachments";
import type { ShareTarget } from "./share/ShareDialog";

export function usePageLook() {
  const [mode, setMode] = useState(store.editorMode());
  const [inspector, setInspector] = useState(false);
  const [revealed, setRevealed] = useState(false);
  const [paste, setPaste] = useState<{ n: number; from: number; to: number } | null>(null);
  const [select, setSelect] = useState<{ from: number; to: number } | null>(null);
  const [insert, setInsert] = useState<{ text: string; n: number } | null>(null);
  const [present, setPresent] = useState(0);
  const [attach, setAttach] = useState<{ source: Source | null } | null>(null);
  const [mediaVersion, setMediaVersion] = useState(0);
  const [sharing, setSharing] = useState<ShareTarget | null>(null);
  const chooseMode = (m: store.EditorMode) => {
    setMode(m);
    store.storeEditorMode(m);
  };
  // The preview presents; in edit mode it is shown first, so that it is there to present.
  const presentPage = () => {
    if (mode !== "edit") return setPresent((n) => n + 1);
    chooseMode("split");
    setTimeout(() => setPresent((n) => n + 1), 0);
  };
  const insertText = (text: string) => setInsert((x) => ({ text, n: (x?.n ?? 0) + 1 }));
  const mediaChanged = () => setMediaVersion((n) => n + 1);
  // A page opened starts under its cover, with no paste notice.
  const reset = useCallback(() => {
    setRevealed(false);
    setPaste(null);
  }, []);
  return {
    mode, chooseMode, inspector, setInspector, revealed, setRevealed, paste, setPaste, select, setSelect, insert, insertText,
    present, presentPage, attach, setAttach, mediaVersion, mediaChanged, sharing, setSharing, reset,
  };
}

export type PageLook = ReturnType<typeof usePageLook>;
