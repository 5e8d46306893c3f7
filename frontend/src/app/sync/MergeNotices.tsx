// The edits a merge decided: for each page which side won and when each edit was made, with
// Dismiss for the lot.
import { useEffect, useState } from "react";
import { commands } from "../../ipc/commands";
import { textOrLocalTime } from "../../lib/display";
import { errorText } from "../../lib/rules";

interface Notice {
  id: string;
  at: string;
  version: number;
  path: string;
  title: string;
  mine_lost: boolean;
  kept_updated_at: string;
  lost_updated_at: string;
  dismissed: boolean;
}

export function MergeNotices({ refresh, onOpenPage, onDismissed }: { refresh: number; onOpenPage(path: string): void; onDismissed(): void }) {
  const [notices, setNotices] = useState<Notice[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const load = () =>
    commands.sync_v2_merge_notices<Notice[]>().then(
      (n) => (setNotices(n.filter((x) => !x.dismissed)), setFailure(null)),
      (e) => setFailure(errorText(e)),
    );
  useEffect(() => void load(), [refresh]); // eslint-disable-line react-hooks/exhaustive-deps
  const dismiss = async () => {
    try {
      await commands.sync_v2_dismiss_merge_notices();
      await load();
      onDismissed();
    } catch (e) {
      setFailure(errorText(e));
    }
  };
  return (
    <section className="sync-card" aria-label="Merge notices">
      <h3>Merge notices</h3>
      {failure && <p className="inline-error">{failure}</p>}
      {notices && !notices.length && <p className="muted">No edits were replaced by a merge.</p>}
      {notices && notices.length > 0 && (
        <>
          <ul className="notices">
            {notices.map((n) => (
              <li key={n.id}>
                <button className="link" onClick={() => onOpenPage(n.path)}>
                  {n.title || n.path}
                </button>
                <span className={n.mine_lost ? "lost" : "kept"}>{n.mine_lost ? "This device's edit was replaced by a newer one from another device" : "This device's newer edit was kept over another device's"}</span>
                <small className="muted">
                  kept: edited {textOrLocalTime(n.kept_updated_at)} · replaced: edited {textOrLocalTime(n.lost_updated_at)}
                </small>
              </li>
            ))}
          </ul>
          <button onClick={() => void dismiss()}>Dismiss</button>
        </>
      )}
    </section>
  );
}
