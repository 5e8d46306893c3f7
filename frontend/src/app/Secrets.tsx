// Every secret block of the vault by its label, each leading to its page; the values stay in
// their pages.
import { useEffect, useMemo, useState } from "react";
import { commands } from "../ipc/commands";
import { errorText } from "../lib/rules";

interface SecretEntry {
  label: string;
  page_title: string;
  page_path: string;
  folder: string;
  created_at: string;
}

// `version` changes when the pages do, and the list is read again.
export function Secrets({ version, onOpenPage }: { version: unknown; onOpenPage(path: string): void }) {
  const [entries, setEntries] = useState<SecretEntry[] | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [filter, setFilter] = useState("");
  useEffect(() => {
    let live = true;
    commands.list_secrets<SecretEntry[]>().then(
      (e) => live && (setEntries(e), setFailed(null)),
      (e) => live && setFailed(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [version]);
  const shown = useMemo(() => {
    const f = filter.trim().toLowerCase();
    if (!entries || !f) return entries ?? [];
    return entries.filter((e) => `${e.label}\n${e.page_title}\n${e.folder}`.toLowerCase().includes(f));
  }, [entries, filter]);
  return (
    <section aria-label="All secrets">
      <h2>All secrets</h2>
      {failed && (
        <p className="inline-error" role="alert">
          {failed}
        </p>
      )}
      {entries && entries.length === 0 && <p className="muted">No page of this vault holds a secret block yet.</p>}
      {entries && entries.length > 0 && (
        <>
          <input type="search" aria-label="Filter secrets" placeholder="Filter by label, page or folder" value={filter} onChange={(e) => setFilter(e.target.value)} />
          <p className="muted">
            {shown.length === entries.length ? `${entries.length} secret${entries.length === 1 ? "" : "s"}` : `${shown.length} of ${entries.length} secrets`}
          </p>
          <ul className="secret-list">
            {shown.map((e, i) => (
              <li key={`${e.page_path}\n${e.label}\n${i}`}>
                <button className="link" onClick={() => onOpenPage(e.page_path)}>
                  🔑 {e.label}
                </button>{" "}
                <small className="muted">
                  in {e.page_title} · {e.folder}
                </small>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
