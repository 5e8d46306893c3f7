// Passwords from another manager's export: the file and its format, for a generic CSV the role
// of each column, every entry shown before anything is written, what to do with entries that
// are pages already, then the import with its progress and where the pages went.
import { useRef, useState } from "react";
import { dialog } from "../../ipc/builtins";
import { commands } from "../../ipc/commands";
import { listen } from "../../ipc/transport";
import { COLUMN_ROLES, DUPLICATE_STRATEGIES, IMPORT_FORMATS, duplicatesOf, foldersOf, guessFormat, type ColumnRole, type ImportFormat, type ImportItem } from "../../lib/importing";
import { errorText } from "../../lib/rules";
import type { Listed } from "../../lib/pagelist";
import "./import.css";

interface Counts {
  imported: number;
  skipped: number;
  total: number;
}

// A preview of thousands of entries stays readable and quick: the rest is counted.
const SHOWN_ROWS = 500;

export function ImportPanel({ pages, onClose, onPagesChanged, onShowFolder }: { pages: readonly Listed[]; onClose(): void; onPagesChanged(): void; onShowFolder(folder: string): void }) {
  const [file, setFile] = useState<string | null>(null);
  const [format, setFormat] = useState<ImportFormat>("KeePass");
  const [roles, setRoles] = useState<ColumnRole[] | null>(null);
  const [items, setItems] = useState<ImportItem[] | null>(null);
  const [strategy, setStrategy] = useState<string>("skip");
  const [failure, setFailure] = useState<string | null>(null);
  const [progress, setProgress] = useState<Counts | null>(null);
  const [result, setResult] = useState<Counts | null>(null);
  const [running, setRunning] = useState(false);
  // Only the newest preview is shown, whatever order the replies come back in.
  const seq = useRef(0);

  const preview = async (path: string, f: ImportFormat, mapping: ColumnRole[] | null) => {
    const n = ++seq.current;
    setItems(null);
    setFailure(null);
    try {
      const found = await commands.preview_import<ImportItem[]>({ filePath: path, format: f, columnMappings: f === "GenericCsv" ? mapping : null });
      if (n === seq.current) setItems(found);
    } catch (e) {
      if (n === seq.current) setFailure(errorText(e));
    }
  };

  // A generic CSV is previewed with the roles the back end proposes for its header row.
  const load = async (path: string, f: ImportFormat) => {
    setResult(null);
    setProgress(null);
    if (f !== "GenericCsv") {
      setRoles(null);
      return preview(path, f, null);
    }
    const n = ++seq.current;
    setItems(null);
    setFailure(null);
    try {
      const detected = await commands.detect_csv_columns<ColumnRole[]>({ filePath: path });
      if (n !== seq.current) return;
      setRoles(detected);
      await preview(path, f, detected);
    } catch (e) {
      if (n === seq.current) setFailure(errorText(e));
    }
  };

  const choose = async () => {
    let path: string | null;
    try {
      path = await dialog.openFile("Import passwords", [{ name: "Password manager exports", extensions: ["xml", "csv", "json"] }]);
    } catch (e) {
      return setFailure(errorText(e));
    }
    if (!path) return;
    let guessed = guessFormat(path);
    if (guessed === "GenericCsv") {
      // The header row tells the named CSV layouts apart.
      const headers = await commands.detect_csv_columns<ColumnRole[]>({ filePath: path }).then((r) => r.map((c) => c.header), () => []);
      guessed = guessFormat(path, headers);
    }
    const f = guessed ?? format;
    setFile(path);
    setFormat(f);
    await load(path, f);
  };

  const changeRole = (i: number, role: string) => {
    if (!roles || !file) return;
    const next = roles.map((r, j) => (j === i ? { ...r, role } : r));
    setRoles(next);
    void preview(file, format, next);
  };

  const run = async () => {
    if (!file || !items) return;
    setRunning(true);
    setFailure(null);
    setProgress({ imported: 0, skipped: 0, total: items.length });
    const off = await listen<Counts>("import-progress", (e) => setProgress(e.payload));
    try {
      const r = await commands.execute_import<Counts>({ filePath: file, format, duplicateStrategy: strategy, columnMappings: format === "GenericCsv" ? roles : null });
      setProgress(r);
      setResult(r);
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      off();
      setRunning(false);
      // Pages written before a failure are in the vault too.
      onPagesChanged();
    }
  };

  const dup = items ? duplicatesOf(items, pages) : [];
  const dupCount = dup.filter(Boolean).length;
  const folders = items ? foldersOf(items) : [];
  const locked = running || result !== null;

  return (
    <section className="import-panel" aria-label="Import passwords">
      <div className="row panel-head">
        <h2 className="grow">Import passwords</h2>
        <button onClick={onClose} disabled={running} aria-label="Close import" title={running ? "The import runs to its end" : "Close (Esc)"}>
          ✕ Close
        </button>
      </div>
      <p className="hint">Bring entries from another password manager's export. Each entry becomes a page with its values in a secret block, encrypted on the way in. Nothing is written until you press Import.</p>

      <div className="import-step">
        <div className="row">
          <button className={file ? "" : "primary"} disabled={running} onClick={() => void choose()}>
            {file ? "Choose another file…" : "Choose file…"}
          </button>
          {file && (
            <code className="grow import-file" data-testid="import-file">
              {file}
            </code>
          )}
        </div>
        <label>
          Format
          <select
            value={format}
            disabled={running}
            onChange={(e) => {
              const f = e.target.value as ImportFormat;
              setFormat(f);
              if (file) void load(file, f);
            }}
          >
            {IMPORT_FORMATS.map((f) => (
              <option key={f.format} value={f.format}>
                {f.words}
              </option>
            ))}
          </select>
        </label>
      </div>

      {progress && (
        <div className="import-step" aria-label="Import progress">
          <h3>{running ? `Importing ${progress.total === 1 ? "1 entry" : `${progress.total} entries`}…` : "Import finished"}</h3>
          <progress max={Math.max(progress.total, 1)} value={progress.imported + progress.skipped} aria-label="Imported so far" />
          <p data-testid="import-progress">
            {progress.imported} imported · {progress.skipped} skipped · {progress.total} in all
          </p>
        </div>
      )}

      {result && (
        <div className="import-step" role="status" aria-label="Import result">
          <p>
            {result.imported === 1 ? "1 page" : `${result.imported} pages`} written
            {result.skipped > 0 && `, ${result.skipped} ${result.skipped === 1 ? "entry" : "entries"} skipped as already in the vault`}.
          </p>
          {result.imported > 0 && (
            <div className="row tools">
              {folders.map((f) => (
                <button key={f} onClick={() => onShowFolder(f)}>
                  Show folder {f}
                </button>
              ))}
            </div>
          )}
          <button
            onClick={() => {
              setResult(null);
              setProgress(null);
              if (file) void load(file, format);
            }}
          >
            Import again
          </button>
        </div>
      )}
      {roles && format === "GenericCsv" && !locked && (
        <fieldset className="import-step" aria-label="Column roles">
          <legend>What each column holds</legend>
          {!roles.length && <p className="muted">The file has no header row.</p>}
          <table className="data roles">
            <tbody>
              {roles.map((r, i) => (
                <tr key={i}>
                  <th scope="row">{r.header || <span className="muted">(no name)</span>}</th>
                  <td>
                    <select aria-label={`Role of column ${r.header || i + 1}`} value={r.role} onChange={(e) => changeRole(i, e.target.value)}>
                      {COLUMN_ROLES.map(([role, words]) => (
                        <option key={role} value={role}>
                          {words}
                        </option>
                      ))}
                    </select>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </fieldset>
      )}

      {failure && (
        <p className="inline-error" role="alert">
          {failure}
        </p>
      )}

      {items && !locked && (
        <div className="import-step" aria-label="Preview">
          <h3 data-testid="import-summary">
            {items.length === 1 ? "1 entry" : `${items.length} entries`} in the file
            {dupCount > 0 && `, ${dupCount} already in the vault`}
          </h3>
          {items.length > 0 && (
            <div className="import-table">
              <table className="data" aria-label="Entries to import">
                <thead>
                  <tr>
                    <th>Title</th>
                    <th>Folder</th>
                    <th>Fields</th>
                    <th>Notes</th>
                    <th>In the vault</th>
                  </tr>
                </thead>
                <tbody>
                  {items.slice(0, SHOWN_ROWS).map((it, i) => (
                    <tr key={i} className={dup[i] ? "duplicate" : ""}>
                      <td>{it.title || <span className="muted">(no title)</span>}</td>
                      <td>{it.folder}</td>
                      <td>{it.fields.map((f) => f.key).join(", ") || <span className="muted">none</span>}</td>
                      <td>{it.notes ? "Yes" : ""}</td>
                      <td>{dup[i] ? <span className="badge">already a page</span> : ""}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              {items.length > SHOWN_ROWS && <p className="muted">…and {items.length - SHOWN_ROWS} more.</p>}
            </div>
          )}
        </div>
      )}

      {items && items.length > 0 && !locked && (
        <div className="import-step">
          <fieldset aria-label="Entries already in the vault">
            <legend>When an entry's title and folder are already a page{dupCount ? ` (${dupCount === 1 ? "1 entry" : `${dupCount} entries`} here)` : ""}</legend>
            {DUPLICATE_STRATEGIES.map(([value, words]) => (
              <label key={value} className="check">
                <input type="radio" name="duplicates" value={value} checked={strategy === value} onChange={() => setStrategy(value)} /> {words}
              </label>
            ))}
          </fieldset>
          <button className="primary" onClick={() => void run()}>
            {items.length === 1 ? "Import 1 entry" : `Import ${items.length} entries`}
          </button>
        </div>
      )}

    </section>
  );
}
