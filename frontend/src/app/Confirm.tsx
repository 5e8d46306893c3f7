// A question asked in place before something that cannot be taken back; the action's failure
// shows under it in the command's own words, and the question stays so the user can try again.
import { useState, type ReactNode } from "react";
import { errorText } from "../lib/rules";
import "./tools.css";

export function Confirm({ label, children, yes, onYes, onNo }: { label: string; children?: ReactNode; yes: string; onYes(): Promise<unknown>; onNo(): void }) {
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  return (
    <div className="ask" role="alertdialog" aria-label={label}>
      <p>{label}</p>
      {children}
      <div className="row">
        <button
          className="danger"
          disabled={busy}
          onClick={() => {
            setBusy(true);
            setFailed(null);
            onYes().then(
              () => setBusy(false),
              (e) => {
                setBusy(false);
                setFailed(errorText(e));
              },
            );
          }}
        >
          {yes}
        </button>
        <button disabled={busy} onClick={onNo}>
          Cancel
        </button>
      </div>
      {failed && (
        <p className="inline-error" role="status">
          {failed}
        </p>
      )}
    </div>
  );
}
