// The shares panel: what waits for this vault's user, opening a share, and the e-mail address
// that shares are sent to.
import type { PendingShare } from "../../lib/sharing";
import { expiryText, whenText } from "../../lib/sharing";
import { EmailRegistration } from "./EmailRegistration";
import { OpenShare, type ShareRequest } from "./OpenShare";
import "./share.css";

interface Props {
  checking: boolean;
  pending: PendingShare[];
  request: ShareRequest | null;
  folders: string[];
  onOpenPending(s: PendingShare): void;
  onCheck(): void;
  onImported(): void;
  onOpenPage(path: string): void;
  onClose(): void;
}

export function SharesPanel(p: Props) {
  return (
    <section className="shares" aria-label="Shares">
      <div className="row">
        <h2 className="grow">Shares</h2>
        <button onClick={p.onClose} aria-label="Close shares">✕</button>
      </div>
      <section aria-label="Waiting for you">
        <h3>Waiting for you</h3>
        {!p.checking ? (
          <p className="muted">Checking for shares is off in this vault’s settings.</p>
        ) : p.pending.length === 0 ? (
          <p className="muted">No shares are waiting for you.</p>
        ) : (
          <ul className="pending">
            {p.pending.map((s) => (
              <li key={s.id} data-testid="pending-share">
                <span className="grow">
                  <strong>{s.title}</strong> <span className="muted">{s.share_type}</span>
                  <br />
                  <small className="muted">
                    sent {whenText(s.created_at)} · {expiryText(s.expires_at)}
                  </small>
                </span>
                <button onClick={() => p.onOpenPending(s)} aria-label={`Open ${s.title}`}>Open</button>
              </li>
            ))}
          </ul>
        )}
      </section>
      <section aria-label="Open a share">
        <h3>Open a share</h3>
        <OpenShare request={p.request} folders={p.folders} onImported={p.onImported} onOpenPage={p.onOpenPage} />
      </section>
      <section aria-label="E-mail for shares">
        <h3>E-mail for shares</h3>
        <p className="muted">Shares sent to a verified address wait for you here.</p>
        <EmailRegistration onVerified={p.onCheck} />
      </section>
    </section>
  );
}
