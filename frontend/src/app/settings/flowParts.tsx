// What the import and export flows share: their frame with a heading, and a failure in place.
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
