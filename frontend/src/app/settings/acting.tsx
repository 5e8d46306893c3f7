// The pieces of the screens where a person acts on the vault's records: a link to a page, a
// question asked once before an action, and an action's progress and failure in place.
import { useCallback, useState } from "react";
import { Confirm } from "../Confirm";
import { errorText } from "../../lib/rules";
import "./records.css";

export type OpenPage = (path: string) => void;

// A page named by its path, opened in place of the panel.
export function PageLink({ path, title, onOpenPage }: { path: string; title?: string; onOpenPage: OpenPage }) {
  return (
    <button className="link page-link" title={path} onClick={() => onOpenPage(path)}>
      {title || path.replace(/\.md$/, "")}
    </button>
  );
}

// A button that asks before it acts, with the workspace's own in-place question.
export function ConfirmButton({ label, question, yes, onYes, disabled = false }: { label: string; question: string; yes: string; onYes(): void; disabled?: boolean }) {
  const [asking, setAsking] = useState(false);
  if (!asking)
    return (
      <button disabled={disabled} onClick={() => setAsking(true)}>
        {label}
      </button>
    );
  return (
    <Confirm
      label={question}
      yes={yes}
      onYes={async () => {
        setAsking(false);
        onYes();
      }}
      onNo={() => setAsking(false)}
    />
  );
}

// One action at a time: whether it runs, and its failure in the command's own words.
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = useCallback(async <T,>(act: () => Promise<T>): Promise<T | undefined> => {
    setBusy(true);
    setError(null);
    try {
      return await act();
    } catch (e) {
      setError(errorText(e));
      return undefined;
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, error, setError, run };
}

export function Failure({ text }: { text: string | null }) {
  return text ? <p className="inline-error" role="status">{text}</p> : null;
}
