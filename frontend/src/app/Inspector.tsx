// The page inspector (title, tags, folder, archive and encryption) and the folder manager.
import { useEffect, useState } from "react";
import { call, type CommandArgs, type CommandName } from "../ipc/commands";
import { folderDeleteAction, formatTags, moveTargets, parseTags } from "../lib/pageops";

export interface InspectedPage {
  path: string;
  meta: { title: string; folder: string; archived: boolean; encrypted: boolean; auto_encrypted?: boolean; tags?: string[]; created?: string; modified?: string };
}

// `run` sends one page command and answers the page it produced (its path may have changed).
export function Inspector({ page, folders, run }: { page: InspectedPage; folders: string[]; run<N extends CommandName>(cmd: N, args: CommandArgs[N]): Promise<void> }) {
  const [title, setTitle] = useState(page.meta.title);
  const [tags, setTags] = useState(formatTags(page.meta.tags));
  const targets = moveTargets(folders, page.meta.folder);
  const [target, setTarget] = useState(targets[0] ?? "");
  useEffect(() => {
    setTitle(page.meta.title);
    setTags(formatTags(page.meta.tags));
  }, [page]);
  useEffect(() => {
    if (!targets.includes(target)) setTarget(targets[0] ?? "");
  }, [targets.join("\n")]); // eslint-disable-line react-hooks/exhaustive-deps

  const whole = page.meta.encrypted && !page.meta.auto_encrypted;
  return (
    <section className="inspector" aria-label="Page inspector">
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          if (title.trim() && title !== page.meta.title) void run("update_title", { path: page.path, title: title.trim() });
        }}
      >
        <label className="grow">
          Title
          <input value={title} onChange={(e) => setTitle(e.target.value)} />
        </label>
        <button type="submit" disabled={!title.trim() || title === page.meta.title}>Rename</button>
      </form>
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          void run("update_tags", { path: page.path, tags: parseTags(tags) });
        }}
      >
        <label className="grow">
          Tags
          <input value={tags} placeholder="work, bank" onChange={(e) => setTags(e.target.value)} />
        </label>
        <button type="submit" disabled={formatTags(parseTags(tags)) === formatTags(page.meta.tags)}>Save tags</button>
      </form>
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          if (target) void run("move_page", { path: page.path, newFolder: target });
        }}
      >
        <label className="grow">
          Move from “{page.meta.folder}” to
          <select value={target} disabled={!targets.length} onChange={(e) => setTarget(e.target.value)}>
            {targets.map((f) => (
              <option key={f}>{f}</option>
            ))}
          </select>
        </label>
        <button type="submit" disabled={!target}>Move</button>
      </form>
      <div className="row">
        <button onClick={() => void run("toggle_archive", { path: page.path })}>{page.meta.archived ? "Unarchive" : "Archive"}</button>
        <button onClick={() => void run("toggle_encryption", { path: page.path })}>{whole ? "Remove page encryption" : "Encrypt whole page"}</button>
        <span className="muted grow">{page.path}</span>
      </div>
    </section>
  );
}

export function Folders({ folders, onError, onChanged }: { folders: string[]; onError(e: unknown): void; onChanged(): Promise<void> }) {
  const [name, setName] = useState("");
  const [renaming, setRenaming] = useState<{ from: string; to: string } | null>(null);
  const [deleting, setDeleting] = useState<{ name: string; target: string | null } | null>(null);
  const act = async <N extends CommandName>(cmd: N, args: CommandArgs[N]) => {
    try {
      await call(cmd, args);
      await onChanged();
      return true;
    } catch (e) {
      onError(e);
      return false;
    }
  };
  return (
    <section aria-label="Folders" className="folders-panel">
      <h2>Folders</h2>
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          if (name.trim()) void act("create_folder", { name: name.trim() }).then((ok) => ok && setName(""));
        }}
      >
        <input className="grow" aria-label="New folder name" placeholder="New folder" value={name} onChange={(e) => setName(e.target.value)} />
        <button type="submit" disabled={!name.trim()}>Create folder</button>
      </form>
      <ul>
        {folders.map((f) => (
          <li key={f} className="row">
            {renaming?.from === f ? (
              <form
                className="row grow"
                onSubmit={(e) => {
                  e.preventDefault();
                  if (renaming.to.trim() && renaming.to !== f) void act("rename_folder", { oldName: f, newName: renaming.to.trim() }).then((ok) => ok && setRenaming(null));
                }}
              >
                <input className="grow" autoFocus aria-label={`New name for ${f}`} value={renaming.to} onChange={(e) => setRenaming({ from: f, to: e.target.value })} onKeyDown={(e) => e.key === "Escape" && setRenaming(null)} />
                <button type="submit">Save</button>
                <button type="button" onClick={() => setRenaming(null)}>Cancel</button>
              </form>
            ) : (
              <>
                <span className="grow">{f}</span>
                <button onClick={() => setRenaming({ from: f, to: f })}>Rename</button>
                <button onClick={() => setDeleting({ name: f, target: null })}>Delete</button>
              </>
            )}
          </li>
        ))}
      </ul>
      {deleting && (
        <div className="backdrop">
          <div role="dialog" aria-modal="true" aria-labelledby="fd-title" className="dialog">
            <h2 id="fd-title">Delete folder “{deleting.name}”</h2>
            <label className="check">
              <input type="radio" name="fd" checked={deleting.target === null} onChange={() => setDeleting({ ...deleting, target: null })} /> Move its pages to the trash
            </label>
            {moveTargets(folders, deleting.name).length > 0 && (
              <label className="check">
                <input
                  type="radio"
                  name="fd"
                  checked={deleting.target !== null}
                  onChange={() => setDeleting({ ...deleting, target: moveTargets(folders, deleting.name)[0] })}
                />{" "}
                Move its pages to
                <select
                  aria-label="Folder that receives the pages"
                  value={deleting.target ?? ""}
                  onChange={(e) => setDeleting({ ...deleting, target: e.target.value })}
                  disabled={deleting.target === null}
                >
                  {moveTargets(folders, deleting.name).map((t) => (
                    <option key={t}>{t}</option>
                  ))}
                </select>
              </label>
            )}
            <div className="row">
              <button className="danger" onClick={() => void act("delete_folder", { name: deleting.name, action: folderDeleteAction(deleting.target) }).then(() => setDeleting(null))}>
                Delete folder
              </button>
              <button autoFocus onClick={() => setDeleting(null)}>Cancel</button>
            </div>
          </div>
        </div>
      )}
    </section>
  );
}
