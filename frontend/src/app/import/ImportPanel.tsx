import type { Listed } from "../PageList";

export function ImportPanel({ onClose }: { pages: Listed[]; onClose(): void; onPagesChanged(): void; onShowFolder(folder: string): void }) {
  return (
    <section aria-label="Import">
      <button onClick={onClose}>Close</button>
    </section>
  );
}
