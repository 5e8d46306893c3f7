// What the import and export flows share: their frame with a heading, a failure in place, and
// the row that submits a flow's form or cancels it.
import type { ReactNode } from "react";

export function FlowFrame({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="transfer-flow stack" aria-label={title}>
      <h3>{title}</h3>
      {children}
    </section>
  );
}

export function Failure({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p className="inline-error" role="alert">
      {text}
    </p>
  );
}

export function SubmitRow({ label, disabled, onCancel }: { label: string; disabled: boolean; onCancel(): void }) {
  return (
    <div className="row">
      <button type="submit" className="primary" disabled={disabled}>
        {label}
      </button>
      <button type="button" onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}
