// The shares made from this vault, newest first.
import { useEffect, useState } from "react";
import { commands } from "../../ipc/commands";
import { errorText } from "../../lib/rules";
import { expiryText, shareLogRows, shareState, whenText, type ShareLogEntry } from "../../lib/sharing";
import "./share.css";

export function ShareLog() {
  const [entries, setEntries] = useState<ShareLogEntry[] | null>(null);
  const [err, setErr] = useState<string | null>(null);
  useEffect(() => {
    commands.get_share_log<ShareLogEntry[]>().then(setEntries, (e) => setErr(errorText(e)));
  }, []);
  if (err) return <p className="inline-error" role="status">{err}</p>;
  if (!entries) return null;
  if (!entries.length) return <p className="muted">Nothing here yet.</p>;
  return (
    <ul className="share-log" aria-label="Share log">
      {shareLogRows(entries).map((e, i) => (
        <li key={i}>
          <span className="grow">
            <strong>{e.item_title}</strong> <span className="muted">{e.share_type}{e.recipient ? ` to ${e.recipient}` : ""}</span>
            <br />
            <small className="muted">
              created {whenText(e.timestamp)} · {expiryText(e.expires_at)}
            </small>
          </span>
          <span className="status">{shareState(e)}</span>
        </li>
      ))}
    </ul>
  );
}
