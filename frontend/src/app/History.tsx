import { useEffect, useRef, useState } from "react";
import { commands } from "../ipc/commands";
import { textOrLocalTime } from "../lib/display";
import { DiffView, type CommitDiff } from "./DiffView";

interface Commit {
  oid: string;
  message: string;
  timestamp: string;
}

// The versions of one page; the parent shows it keyed by that page, so a diff asked for here
// never stays on screen for another.
export function History({ path, onError, onRestored }: { path: string; onError(e: unknown): void; onRestored(): void }) {
  const [log, setLog] = useState<Commit[]>([]);
  const [diff, setDiff] = useState<CommitDiff | null>(null);
  useEffect(() => {
    let live = true;
    commands.git_file_log<Commit[]>({ path, maxCount: 50 }).then((l) => live && setLog(l), (e) => live && onError(e));
    return () => {
      live = false;
    };
  }, [path, onError]);
  // Only the diff asked for last is shown, whatever order the replies come back in.
  const asked = useRef<string | null>(null);
  const showDiff = (oid: string) => {
    if (diff?.oid === oid) {
      asked.current = null;
      return setDiff(null);
    }
    asked.current = oid;
    commands.git_commit_diff<CommitDiff>({ oid, path }).then((d) => asked.current === oid && setDiff(d), onError);
  };
  return (
    <section aria-label="Version History">
      <h2>Version History</h2>
      {!log.length && <p className="muted">No versions yet.</p>}
      <ul className="versions">
        {log.map((c) => (
          <li key={c.oid}>
            <div className="row">
              <span className="grow">
                {c.message} <small className="muted">{textOrLocalTime(c.timestamp)}</small>
              </span>
              <button aria-expanded={diff?.oid === c.oid} onClick={() => showDiff(c.oid)}>Diff</button>
              <button onClick={() => commands.git_restore_to_commit({ oid: c.oid, path }).then(onRestored, onError)}>Restore</button>
            </div>
            {diff?.oid === c.oid && <DiffView diff={diff} onClose={() => setDiff(null)} />}
          </li>
        ))}
      </ul>
    </section>
  );
}
