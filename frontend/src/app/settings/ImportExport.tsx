// Import and export: files into the vault and the vault out to files. Each button starts one
// flow below the row; a flow shows its failures in its own place, in the command's words.
import { useRef, useState } from "react";
import { dialog } from "../../ipc/builtins";
import { errorText } from "../../lib/rules";
import { ExportSecrets, ExportVault } from "./ExportFlows";
import { ImportFolder, ImportMarkdown, ImportZip } from "./ImportFlows";
import "./importexport.css";

type Flow = { kind: "vault" } | { kind: "secrets" } | { kind: "markdown"; path: string } | { kind: "folder"; path: string } | { kind: "zip"; path: string };

const MARKDOWN = [{ name: "Markdown", extensions: ["md", "markdown"] }];
const ZIP = [{ name: "Zip archive", extensions: ["zip"] }];

export function ImportExport({ onImport, onPagesChanged, onOpenPage }: { onImport(): void; onPagesChanged(): void; onOpenPage(path: string): void }) {
  const [flow, setFlow] = useState<(Flow & { n: number }) | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  // Each start gets a key of its own, so a flow started again begins afresh.
  const starts = useRef(0);
  const start = (f: Flow) => {
    setFailed(null);
    setFlow({ ...f, n: ++starts.current });
  };
  const close = () => setFlow(null);
  // The imports begin with the native picker; a cancelled pick leaves the section as it was before.
  const pick = async (choose: () => Promise<string | null>, make: (path: string) => Flow) => {
    setFailed(null);
    setFlow(null);
    try {
      const path = await choose();
      if (path) start(make(path));
    } catch (e) {
      setFailed(errorText(e));
    }
  };
  return (
    <>
      <div className="row tools">
        <button onClick={onImport}>Import passwords…</button>
        <button onClick={() => start({ kind: "vault" })}>Export vault…</button>
        <button onClick={() => start({ kind: "secrets" })}>Export secrets…</button>
        <button onClick={() => void pick(() => dialog.openFile("Import a vault export", ZIP), (path) => ({ kind: "zip", path }))}>Import from zip…</button>
        <button onClick={() => void pick(() => dialog.openFile("Import a markdown file", MARKDOWN), (path) => ({ kind: "markdown", path }))}>Import markdown…</button>
        <button onClick={() => void pick(() => dialog.openFolder("Import a folder of markdown files"), (path) => ({ kind: "folder", path }))}>Import markdown folder…</button>
      </div>
      {failed && (
        <p className="inline-error" role="alert">
          {failed}
        </p>
      )}
      {flow?.kind === "vault" && <ExportVault key={flow.n} onClose={close} />}
      {flow?.kind === "secrets" && <ExportSecrets key={flow.n} onClose={close} />}
      {flow?.kind === "markdown" && <ImportMarkdown key={flow.n} filePath={flow.path} onClose={close} onPagesChanged={onPagesChanged} onOpenPage={onOpenPage} />}
      {flow?.kind === "folder" && <ImportFolder key={flow.n} folderPath={flow.path} onClose={close} onPagesChanged={onPagesChanged} />}
      {flow?.kind === "zip" && <ImportZip key={flow.n} zipPath={flow.path} onClose={close} onPagesChanged={onPagesChanged} />}
    </>
  );
}
