// The open page on screen: its head, the bands and notices over it, the cover of an encrypted
// page or the editor and preview with its secret cards and attachments, and the share and attach
// dialogs it opens.
import { commands } from "../ipc/commands";
import { dialog } from "../ipc/builtins";
import { splitLines } from "../lib/blocks";
import { mediaReference } from "../lib/media";
import type { PageIndex } from "../lib/pagelist";
import { credentialLines } from "../lib/rules";
import { AttachDialog, Attachments, sourceOfFile } from "./Attachments";
import { Editor } from "./Editor";
import { EncryptedCover } from "./EncryptedCover";
import { Inspector } from "./Inspector";
import type { OpenPage, Page } from "./openPage";
import { PageChanged } from "./PageChanged";
import { PageHead } from "./PageHead";
import type { PageLook } from "./pageLook";
import { PageTools } from "./PageTools";
import { Preview } from "./Preview";
import { SecretCards } from "./SecretCards";
import { ShareDialog } from "./share/ShareDialog";
import { useVault } from "./vault";

// The folders agent memory is kept in.
const isMemoryFolder = (folder: string) => folder === "ai/memory" || folder.startsWith("ai/memory/");

interface Props {
  page: Page;
  doc: OpenPage;
  view: PageLook;
  folders: string[];
  index: PageIndex;
  show(path: string): void;
  onHistory(): void;
  fail(e: unknown): void;
  onError(text: string): void;
}

export function PageView({ page, doc, view, folders, index, show, onHistory, fail, onError }: Props) {
  const config = useVault().config ?? {};
  const { text, flagged, draftOffer, moved } = doc;
  const { mode, paste, attach } = view;
  const fontSize = Number(config.editor_font_size ?? 14);
  const covered = page.meta.encrypted && !page.meta.auto_encrypted && !view.revealed && config.encrypted_page_display !== "auto_reveal";
  const editable = !covered;
  const clipboardSeconds = Number(config.clipboard_clear_seconds ?? 30);
  const autoHideSeconds = Number(config.secret_auto_hide_seconds ?? 30);

  const selectLines = (lines: number[]) => {
    const all = splitLines(text);
    const first = all[Math.min(...lines) - 1], last = all[Math.max(...lines) - 1];
    if (first && last) view.setSelect({ from: first.start, to: last.end });
  };
  const onPaste = (pasted: string, from: number, to: number) => {
    commands.plaintext_secret_findings<unknown[]>({ content: pasted }).then(
      (f) => view.setPaste(f.length ? { n: f.length, from, to } : null),
      () => {},
    );
  };
  const attachFiles = (files: File[]) => {
    if (files.length) sourceOfFile(files[0]).then((source) => view.setAttach({ source }), fail);
  };
  const exportMedia = async (mdPath: string) => {
    try {
      const dest = await dialog.save("Export attachment", mdPath.slice(7));
      if (dest) await commands.export_media({ relPath: `${page.meta.folder.trim()}/${mdPath}`, destPath: dest });
    } catch (e) {
      fail(e);
    }
  };

  return (
    <>
      <PageHead page={page} doc={doc} view={view} onHistory={onHistory} fail={fail} />
      {view.sharing && <ShareDialog target={view.sharing} clipboardSeconds={clipboardSeconds} onClose={() => view.setSharing(null)} />}
      {view.inspector && <Inspector page={page} folders={folders} run={doc.runPageOp} />}
      {isMemoryFolder(page.meta.folder) && (
        <p className="band row" data-testid="memory-review">
          <span className="grow">
            Agent memory{page.meta.written_by_name ? ` written by ${page.meta.written_by_name}` : ""}: {page.meta.reviewed ? "reviewed." : "not reviewed yet."}
          </span>
          <button onClick={() => void doc.runPageOp("set_memory_reviewed", { path: page.path, reviewed: !page.meta.reviewed })}>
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
          <button onClick={() => doc.restoreDraft(draftOffer)}>Restore draft</button>
          <button onClick={() => doc.discardDraft(page)}>Discard</button>
        </div>
      )}
      {moved && <PageChanged newer={moved.newer} onKeepAsNew={doc.keepAsNewPage} onReplace={doc.replaceNewer} onTakeNewer={doc.takeNewer} />}
      {paste && (
        <div className="notice row" role="status">
          <span className="grow">This paste has {credentialLines(paste.n)}.</span>
          <button onClick={() => { view.setSelect({ from: paste.from, to: paste.to }); view.setPaste(null); }}>Convert to a secret</button>
          <button onClick={() => view.setPaste(null)}>Not now</button>
        </div>
      )}
      {covered ? (
        <EncryptedCover title={page.meta.title} display={String(config.encrypted_page_display ?? "lock_overlay")} onReveal={() => view.setRevealed(true)} />
      ) : (
        <>
          {editable && mode !== "preview" && <PageTools clipboardSeconds={clipboardSeconds} onInsert={view.insertText} onAttach={() => view.setAttach({ source: null })} />}
          <div className={`panes mode-${mode}`}>
            {mode !== "preview" && (
              <Editor docKey={page.path} text={text} fontSize={fontSize} readOnly={!editable} onChange={doc.change} onPaste={onPaste} selectRange={view.select} insert={view.insert} onFiles={attachFiles} autoHideSeconds={autoHideSeconds} />
            )}
            {mode !== "edit" && <Preview text={text} fontSize={fontSize} present={view.present} folder={page.meta.folder} mediaVersion={view.mediaVersion} onMediaLink={(m) => void exportMedia(m)} onWikiLink={(t) => { const p = index.byTitle.get(t.toLowerCase()); if (p) show(p.path); }} />}
          </div>
          <SecretCards
            text={text}
            pagePath={page.path}
            editable={editable}
            autoHideSeconds={autoHideSeconds}
            clipboardSeconds={clipboardSeconds}
            onText={doc.change}
            onError={onError}
            onShare={(label) => void doc.flush().then(() => view.setSharing({ path: page.path, title: page.meta.title, secretLabel: label }), fail)}
          />
          <Attachments folder={page.meta.folder} pagePath={page.path} text={text} version={view.mediaVersion} onChanged={view.mediaChanged} onError={fail} />
          {attach && (
            <AttachDialog
              folder={page.meta.folder}
              initial={attach.source}
              sealDefault={config.attachment_encrypt_default === true || page.meta.encrypted}
              onClose={() => view.setAttach(null)}
              onAttached={(info, name) => {
                view.setAttach(null);
                view.mediaChanged();
                view.insertText(mediaReference(info.md_path, name));
              }}
            />
          )}
        </>
      )}
    </>
  );
}
