// Opening a received share: a share ID or a whole link, its password when it has one; what it
// holds shown before anything is written, then kept as a new page with title, tags and folder
// chosen here. A share may burn on its first fetch, failed open or not, so a link that carries
// its access code is opened with that code alone, and a password goes only with the share it
// was typed for.
import { useEffect, useState } from "react";
import { commands } from "../../ipc/commands";
import { accessCodeOf, expiryText, parseTags, shareErrorText, shareIdOf, type OpenedShare } from "../../lib/sharing";
import { Preview } from "../Preview";
import "./share.css";

export interface ShareRequest {
  reference: string;
  password?: string;
  n: number; // a new request for the same share opens it again
}
interface Imported {
  path: string;
  meta: { title: string; folder: string };
}

export function OpenShare({ request, folders, onImported, onOpenPage }: { request?: ShareRequest | null; folders: string[]; onImported(): void; onOpenPage(path: string): void }) {
  const [reference, setReference] = useState(request?.reference ?? "");
  const [password, setPassword] = useState(request?.password ?? "");
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState<string | null>(null);
  const [opened, setOpened] = useState<OpenedShare | null>(null);
  const [imported, setImported] = useState<Imported | null>(null);
  // The share the password came with or was sent for; another share starts with an empty field.
  const [passwordFor, setPasswordFor] = useState<string | null>(null);
  const code = accessCodeOf(reference);

  useEffect(() => {
    if (!request) return;
    setReference(request.reference);
    setPassword(request.password ?? "");
    setPasswordFor(request.password ? shareIdOf(request.reference) : null);
    setOpened(null);
    setImported(null);
    setErr(null);
  }, [request]);

  const changeReference = (next: string) => {
    setReference(next);
    if (passwordFor !== null && shareIdOf(next) !== passwordFor) {
      setPassword("");
      setPasswordFor(null);
    }
  };

  const open = async () => {
    setBusy(true);
    setErr(null);
    setOpened(null);
    setImported(null);
    // The back end prefers a password to the link's code; the link's own code is the one that opens it.
    const sent = code ? "" : password;
    if (sent) setPasswordFor(shareIdOf(reference));
    try {
      setOpened(await commands.open_share<OpenedShare>({ shareId: reference, password: sent }));
    } catch (e) {
      setErr(shareErrorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="open-share">
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          if (reference.trim() && !busy) void open();
        }}
      >
        <label className="grow">
          Share ID or link
          <input value={reference} onChange={(e) => changeReference(e.target.value)} placeholder="paste the link you were given" />
        </label>
        <label>
          Share password
          <input
            type="password"
            value={code ? "" : password}
            disabled={code !== null}
            onChange={(e) => setPassword(e.target.value)}
            placeholder={code ? "not needed: the link carries its code" : "none for a link with its code"}
            autoComplete="off"
          />
        </label>
        <button type="submit" disabled={busy || !reference.trim()} aria-describedby="open-share-once">
          {busy ? "Opening…" : "Open"}
        </button>
      </form>
      <p className="muted" id="open-share-once" data-testid="open-share-once">
        A share sent to burn after reading can be opened once: its first open uses it up, even one that fails. Whether this share is one cannot be known before it is opened.
      </p>
      {err && (
        <p role="alert" className="inline-error" data-testid="open-share-error">
          {err}
        </p>
      )}
      {opened && !imported && <Opened share={opened} folders={folders} onError={setErr} onImported={(p) => { setImported(p); onImported(); }} />}
      {imported && (
        <p role="status" aria-label="Share imported" className="row">
          <span className="grow">
            Imported “{imported.meta.title}” into {imported.meta.folder}.
          </span>
          <button onClick={() => onOpenPage(imported.path)}>Open page</button>
        </p>
      )}
    </div>
  );
}

function Opened({ share, folders, onError, onImported }: { share: OpenedShare; folders: string[]; onError(e: string): void; onImported(p: Imported): void }) {
  const page = share.type === "page";
  const [title, setTitle] = useState(page ? share.title : share.label);
  const [tags, setTags] = useState(page ? share.tags.join(", ") : "");
  const [folder, setFolder] = useState(page ? share.folder : "shared");
  const [shown, setShown] = useState<Set<number>>(new Set());
  const [busy, setBusy] = useState(false);

  const keep = async () => {
    setBusy(true);
    try {
      const p =
        share.type === "page"
          ? await commands.import_shared_page<Imported>({ title: title.trim(), tags: parseTags(tags), folder: folder.trim(), content: share.content })
          : await commands.import_shared_secret<Imported>({ label: title.trim(), fields: share.fields, folder: folder.trim() });
      onImported(p);
    } catch (e) {
      onError(shareErrorText(e));
    } finally {
      setBusy(false);
    }
  };
  const flip = (i: number) => setShown((s) => {
    const n = new Set(s);
    if (!n.delete(i)) n.add(i);
    return n;
  });

  return (
    <section className="opened-share" aria-label="Opened share">
      {share.type === "page" ? (
        <>
          <h3>{share.title}</h3>
          <p className="muted">
            Page in {share.folder || "no folder"} · {expiryText(share.expires_at)}
            {share.tags.length > 0 && " · "}
            {share.tags.map((t) => (
              <span key={t} className="tag-chip">#{t}</span>
            ))}
          </p>
          <Preview text={share.content} fontSize={14} />
        </>
      ) : (
        <>
          <h3>🔒 {share.label}</h3>
          <p className="muted">Secret · {expiryText(share.expires_at)}</p>
          {share.fields.length === 0 && <p className="muted">No fields.</p>}
          {share.fields.map((f, i) => (
            <div className="field row" key={i} data-testid="shared-field">
              <span className="key">{f.key}</span>
              <code className="grow">{shown.has(i) ? f.value : "••••••••"}</code>
              <button onClick={() => flip(i)} aria-label={`${shown.has(i) ? "Hide" : "Reveal"} ${f.key || "value"}`}>
                {shown.has(i) ? "Hide" : "Reveal"}
              </button>
            </div>
          ))}
        </>
      )}
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          if (!busy && title.trim() && folder.trim()) void keep();
        }}
      >
        <label className="grow">
          {page ? "Title" : "Label"}
          <input value={title} onChange={(e) => setTitle(e.target.value)} />
        </label>
        {page && (
          <label>
            Tags
            <input value={tags} onChange={(e) => setTags(e.target.value)} placeholder="comma separated" />
          </label>
        )}
        <label>
          Folder
          <input value={folder} onChange={(e) => setFolder(e.target.value)} list="share-folders" />
          <datalist id="share-folders">
            {folders.map((f) => (
              <option key={f} value={f} />
            ))}
          </datalist>
        </label>
        <button type="submit" className="primary" disabled={busy || !title.trim() || !folder.trim()}>
          {page ? "Import page" : "Import secret"}
        </button>
      </form>
    </section>
  );
}
