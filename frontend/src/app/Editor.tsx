// The markdown editor: CodeMirror with the page text; reports changes and pastes. Secret
// values show as dots until their block is revealed or the cursor is in it.
import { useEffect, useRef } from "react";
import { Compartment, EditorState } from "@codemirror/state";
import { EditorView, keymap, lineNumbers } from "@codemirror/view";
import { defaultKeymap, history, historyKeymap } from "@codemirror/commands";
import { markdown } from "@codemirror/lang-markdown";
import { secretAutoHide, secretMask } from "../lib/secretmask";
import "./tools.css";

interface Props {
  docKey: string; // a new key loads `text` as a new document
  text: string;
  fontSize: number;
  readOnly: boolean;
  onChange(text: string): void;
  onPaste(pasted: string, from: number, to: number): void;
  selectRange?: { from: number; to: number } | null;
  insert?: { text: string; n: number } | null; // a new `n` puts `text` at the cursor
  onFiles?(files: File[]): void; // files pasted or dropped, to attach
  autoHideSeconds: number; // how long a revealed secret stays in view once the cursor has left it
}

export function Editor({ docKey, text, fontSize, readOnly, onChange, onPaste, selectRange, insert, onFiles, autoHideSeconds }: Props) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const hide = useRef(new Compartment());
  const cb = useRef({ onChange, onPaste, onFiles });
  cb.current = { onChange, onPaste, onFiles };

  useEffect(() => {
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: text,
        extensions: [
          lineNumbers(),
          history(),
          keymap.of([...defaultKeymap, ...historyKeymap]),
          markdown(),
          EditorView.lineWrapping,
          hide.current.of(secretAutoHide.of(autoHideSeconds)),
          secretMask(),
          EditorState.readOnly.of(readOnly),
          EditorView.contentAttributes.of({ "aria-label": "Page text" }),
          // Files become attachments (the reference goes where the cursor is), never text.
          EditorView.domEventHandlers({
            paste(e) {
              const files = [...(e.clipboardData?.files ?? [])];
              if (!files.length || readOnly || !cb.current.onFiles) return false;
              e.preventDefault();
              cb.current.onFiles(files);
              return true;
            },
            drop(e, v) {
              const files = [...(e.dataTransfer?.files ?? [])];
              if (!files.length || readOnly || !cb.current.onFiles) return false;
              e.preventDefault();
              const at = v.posAtCoords({ x: e.clientX, y: e.clientY });
              if (at !== null) v.dispatch({ selection: { anchor: at } });
              cb.current.onFiles(files);
              return true;
            },
          }),
          EditorView.updateListener.of((u) => {
            if (!u.docChanged) return;
            cb.current.onChange(u.state.doc.toString());
            for (const tr of u.transactions) {
              if (!tr.isUserEvent("input.paste")) continue;
              tr.changes.iterChanges((_fa, _ta, fromB, toB, inserted) => cb.current.onPaste(inserted.toString(), fromB, toB));
            }
          }),
        ],
      }),
    });
    view.current = v;
    return () => v.destroy();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [docKey, readOnly]);

  useEffect(() => {
    view.current?.dispatch({ effects: hide.current.reconfigure(secretAutoHide.of(autoHideSeconds)) });
  }, [autoHideSeconds]);

  // Text changed from outside the editor (a card edit): replace the document.
  useEffect(() => {
    const v = view.current;
    if (v && v.state.doc.toString() !== text) v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text } });
  }, [text]);

  useEffect(() => {
    const v = view.current;
    if (v && selectRange) {
      v.dispatch({ selection: { anchor: selectRange.from, head: selectRange.to }, scrollIntoView: true });
      v.focus();
    }
  }, [selectRange]);

  // An insertion made before this editor was mounted (the page was covered meanwhile) is done.
  const inserted = useRef(insert);
  useEffect(() => {
    const v = view.current;
    if (insert === inserted.current) return;
    inserted.current = insert;
    if (v && insert && !readOnly) {
      v.dispatch(v.state.replaceSelection(insert.text), { scrollIntoView: true, userEvent: "input" });
      v.focus();
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [insert]);

  return <div className="editor" ref={host} style={{ fontSize }} data-testid="editor" />;
}
