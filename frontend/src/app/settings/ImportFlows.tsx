// The imports: one markdown file through a form prefilled from its preview, a folder of them,
// and an archive made by the vault export (asking for its password when it has one).
import { useEffect, useRef, useState, type FormEvent } from "react";
import { commands } from "../../ipc/commands";
import { formatTags, parseTags } from "../../lib/pageops";
import { errorText } from "../../lib/rules";
import { counted, needsZipPassword, titleInFolder, wrongZipPassword, zipImportFolder } from "../../lib/transfer";
import { usePages } from "../pages";
import { Failure, FlowFrame, SubmitRow } from "./flowParts";

interface Preview {
  title: string;
  suggested_folder: string;
  tags: string[];
  has_frontmatter: boolean;
  has_secrets: boolean;
  has_media_refs: boolean;
  word_count: number;
  content_preview: string;
  warnings: string[];
  duplicate_exists: boolean;
}

interface Counts {
  imported: number;
  skipped: number;
  errors: string[];
}

function ImportCounts({ r, folder }: { r: Counts; folder: string }) {
  return (
    <div className="notice stack" role="status">
      <p className="written">
        Imported {counted(r.imported, "page")} into <code>{folder}</code>; skipped {r.skipped}.
      </p>
      {r.errors.length > 0 && (
        <>
          <p className="error">{r.errors.length === 1 ? "One file could not be imported:" : `${r.errors.length} files could not be imported:`}</p>
          <ul className="import-errors" aria-label="Import errors">
            {r.errors.map((e, i) => (
              <li key={i}>{e}</li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

export function ImportMarkdown({ filePath, onClose, onPagesChanged, onOpenPage }: { filePath: string; onClose(): void; onPagesChanged(): void; onOpenPage(path: string): void }) {
  const [preview, setPreview] = useState<Preview | null>(null);
  const pages = usePages()?.index.all ?? null;
  const [title, setTitle] = useState("");
  const [folder, setFolder] = useState("");
  const [tags, setTags] = useState("");
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const [done, setDone] = useState<{ path: string; title: string; folder: string } | null>(null);

  useEffect(() => {
    let live = true;
    commands.preview_markdown_import<Preview>({ filePath }).then(
      (p) => {
        if (!live) return;
        setPreview(p);
        setTitle(p.title);
        setFolder(p.suggested_folder);
        setTags(formatTags(p.tags));
      },
      (e) => live && setFailed(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [filePath]);

  if (!preview)
    return (
      <FlowFrame title="Import markdown">
        <p className="hint">
          <code>{filePath}</code>
        </p>
        {failed ? <Failure text={failed} /> : <p className="muted">Reading the file…</p>}
        {failed && (
          <div className="row">
            <button onClick={onClose}>Back</button>
          </div>
        )}
      </FlowFrame>
    );

  if (done)
    return (
      <FlowFrame title="Import markdown">
        <p className="notice written" role="status">
          Imported “{done.title}” into <code>{done.folder}</code>.
        </p>
        <div className="row">
          <button className="primary" onClick={() => onOpenPage(done.path)}>
            Open the page
          </button>
          <button onClick={onClose}>Done</button>
        </div>
      </FlowFrame>
    );

  const asPreviewed = title === preview.title && folder === preview.suggested_folder;
  // The preview judges the file's own title and folder; the list judges what the form says.
  const duplicate = asPreviewed ? preview.duplicate_exists : !!pages && titleInFolder(pages, title, folder);
  // The back end's last warning is the duplicate's, shown apart here as the form changes.
  const warnings = preview.duplicate_exists ? preview.warnings.slice(0, -1) : preview.warnings;
  const ready = title.trim() !== "" && folder.trim() !== "" && !busy;
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!ready) return;
    setFailed(null);
    setBusy(true);
    try {
      const page = await commands.import_markdown_page<{ path: string; meta: { title: string; folder: string } }>({ filePath, title: title.trim(), folder: folder.trim(), tags: parseTags(tags) });
      onPagesChanged();
      setDone({ path: page.path, title: page.meta.title, folder: page.meta.folder });
    } catch (err) {
      setFailed(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <FlowFrame title="Import markdown">
      <form className="stack" aria-label="Import markdown" onSubmit={(e) => void submit(e)}>
        <p className="hint">
          From <code>{filePath}</code>
        </p>
        <p className="hint">
          {counted(preview.word_count, "word")}
          {preview.has_frontmatter ? ", with front matter" : ""}
        </p>
        <label>
          Title
          <input value={title} onChange={(e) => setTitle(e.target.value)} />
        </label>
        <label>
          Folder
          <input value={folder} onChange={(e) => setFolder(e.target.value)} />
        </label>
        <label>
          Tags (separated by commas)
          <input value={tags} onChange={(e) => setTags(e.target.value)} />
        </label>
        {duplicate && (
          <p className="notice warn" role="note" data-testid="duplicate">
            A page with this title is already in that folder. Importing adds a second one beside it.
          </p>
        )}
        {warnings.length > 0 && (
          <ul className="import-warnings" aria-label="Warnings">
            {warnings.map((w, i) => (
              <li key={i}>{w}</li>
            ))}
          </ul>
        )}
        <figure className="excerpt">
          <figcaption className="hint">The start of the text</figcaption>
          <pre aria-label="The start of the text">{preview.content_preview}</pre>
        </figure>
        <Failure text={failed} />
        <SubmitRow label="Import page" disabled={!ready} onCancel={onClose} />
      </form>
    </FlowFrame>
  );
}

export function ImportFolder({ folderPath, onClose, onPagesChanged }: { folderPath: string; onClose(): void; onPagesChanged(): void }) {
  const [target, setTarget] = useState("imported");
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const [done, setDone] = useState<{ r: Counts; folder: string } | null>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const targetFolder = target.trim();
    if (!targetFolder || busy) return;
    setFailed(null);
    setBusy(true);
    try {
      const r = await commands.utility_import_folder<Counts>({ folderPath, targetFolder });
      setDone({ r, folder: targetFolder });
      onPagesChanged();
    } catch (err) {
      setFailed(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  if (done)
    return (
      <FlowFrame title="Import markdown folder">
        <ImportCounts r={done.r} folder={done.folder} />
        <div className="row">
          <button onClick={onClose}>Done</button>
        </div>
      </FlowFrame>
    );
  return (
    <FlowFrame title="Import markdown folder">
      <form className="stack" aria-label="Import markdown folder" onSubmit={(e) => void submit(e)}>
        <p className="hint">
          Every markdown file in <code>{folderPath}</code> and the folders inside it becomes a page.
        </p>
        <label>
          Into the vault folder
          <input value={target} onChange={(e) => setTarget(e.target.value)} />
        </label>
        <Failure text={failed} />
        <SubmitRow label={busy ? "Importing…" : "Import folder"} disabled={!target.trim() || busy} onCancel={onClose} />
      </form>
    </FlowFrame>
  );
}

export function ImportZip({ zipPath, onClose, onPagesChanged }: { zipPath: string; onClose(): void; onPagesChanged(): void }) {
  // "open": the archive is tried without a password first; "locked": it has one, and it is asked for.
  const [state, setState] = useState<"open" | "locked">("open");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const [done, setDone] = useState<{ r: Counts; folder: string } | null>(null);
  const tried = useRef(false);

  const attempt = async (pw: string | null) => {
    setFailed(null);
    setBusy(true);
    try {
      const r = await commands.import_from_zip<Counts>({ zipPath, password: pw });
      setDone({ r, folder: zipImportFolder(new Date()) });
      onPagesChanged();
    } catch (err) {
      const text = errorText(err);
      if (pw === null && needsZipPassword(text)) setState("locked");
      else setFailed(text);
      if (pw !== null && wrongZipPassword(text)) setPassword("");
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => {
    // Once per archive chosen: an import is not to be sent twice.
    if (tried.current) return;
    tried.current = true;
    void attempt(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (done)
    return (
      <FlowFrame title="Import from zip">
        <ImportCounts r={done.r} folder={done.folder} />
        <div className="row">
          <button onClick={onClose}>Done</button>
        </div>
      </FlowFrame>
    );
  if (state === "open")
    return (
      <FlowFrame title="Import from zip">
        <p className="hint">
          <code>{zipPath}</code>
        </p>
        {busy && <p className="muted">Importing…</p>}
        <Failure text={failed} />
        {failed && (
          <div className="row">
            <button onClick={onClose}>Back</button>
          </div>
        )}
      </FlowFrame>
    );
  return (
    <FlowFrame title="Import from zip">
      <form
        className="stack"
        aria-label="Unlock the archive"
        onSubmit={(e) => {
          e.preventDefault();
          if (password && !busy) void attempt(password);
        }}
      >
        <p>
          <code>{zipPath}</code> is protected by a password. Enter the password it was exported with.
        </p>
        <label>
          Archive password
          <input type="password" autoFocus value={password} onChange={(e) => setPassword(e.target.value)} />
        </label>
        <Failure text={failed} />
        <SubmitRow label={busy ? "Importing…" : "Import"} disabled={!password || busy} onCancel={onClose} />
      </form>
    </FlowFrame>
  );
}
