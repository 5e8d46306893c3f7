// The open page's file moved on under unsaved text (a sync pull, the local API, another
// window): both versions are kept until the user chooses what becomes of each.
import { useState } from "react";
import { errorText } from "../lib/rules";

interface Props {
  // The page's file as it is now; null when it is no longer at its path.
  newer: { meta: { updated_at: string } } | null;
  onKeepAsNew(): Promise<void>;
  onReplace(): Promise<void>;
  onTakeNewer(): void;
}

export function PageChanged({ newer, onKeepAsNew, onReplace, onTakeNewer }: Props) {
  const [error, setError] = useState<string | null>(null);
  const run = (act: () => Promise<void>) => act().catch((e) => setError(errorText(e)));
  return (
    <div className="notice page-changed" role="alert" aria-label="Page changed elsewhere">
      <p>
        {newer
          ? "This page was changed elsewhere (sync, the local API or another window) while you were editing. Your text is kept here and was not saved over the newer version."
          : "This page was moved or deleted elsewhere while you were editing. Your text is kept here."}
      </p>
      <div className="row">
        <button onClick={() => void run(onKeepAsNew)}>Save mine as a new page</button>
        {newer && (
          <>
            <button onClick={() => void run(onReplace)} title="The newer version stays in the page's history">
              Replace the newer version with mine
            </button>
            <button onClick={onTakeNewer}>Discard mine, show the newer version</button>
          </>
        )}
      </div>
      {error && <p className="error">{error}</p>}
    </div>
  );
}
