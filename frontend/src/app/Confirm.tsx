// A question put before an act that replaces or removes something: what it does, then the act
// or Cancel. Escape cancels.
import { useEffect, useRef, type ReactNode } from "react";

export function Confirm({ title, children, act, danger = false, busy = false, onConfirm, onCancel }: { title: string; children: ReactNode; act: string; danger?: boolean; busy?: boolean; onConfirm(): void; onCancel(): void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), []);
  return (
    <div className="backdrop">
      <div
        role="alertdialog"
        aria-modal="true"
        aria-label={title}
        className="dialog"
        onKeyDown={(e) => {
          if (e.key === "Escape" && !busy) {
            e.preventDefault();
            onCancel();
          }
        }}
      >
        <h2>{title}</h2>
        {children}
        <div className="row">
          <button className={danger ? "danger" : "primary"} disabled={busy} onClick={onConfirm}>
            {act}
          </button>
          <button ref={cancel} disabled={busy} onClick={onCancel}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}
