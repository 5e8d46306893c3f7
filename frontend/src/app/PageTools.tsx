// The editor's toolbar: secret blocks from templates, attachments, and one button for every
// enabled markdown extension with a snippet.
import { useMemo, useState } from "react";
import { enabledExtensions, toolbarExtensions } from "../lib/ext/registry";
import { SecretTemplates } from "./SecretTemplates";
import { useVault } from "./vault";

export function PageTools({ clipboardSeconds, onInsert, onAttach }: { clipboardSeconds: number; onInsert(text: string): void; onAttach?(): void }) {
  const setting = useVault().config?.markdown_extensions;
  const buttons = useMemo(() => toolbarExtensions(enabledExtensions(setting)), [setting]);
  const [open, setOpen] = useState<null | "templates">(null);
  return (
    <div className="row tools page-tools" role="toolbar" aria-label="Insert">
      <button onClick={() => setOpen("templates")}>🔐 Insert Secret Block</button>
      {onAttach && <button onClick={onAttach}>📎 Attach File</button>}
      {buttons.map((e) => (
        <button key={e.id} className="ext-button" title={e.description} onClick={() => onInsert(e.snippet)}>
          Insert {e.name}
        </button>
      ))}
      {open === "templates" && (
        <SecretTemplates
          clipboardSeconds={clipboardSeconds}
          onClose={() => setOpen(null)}
          onInsert={(t) => {
            onInsert(t);
            setOpen(null);
          }}
        />
      )}
    </div>
  );
}
