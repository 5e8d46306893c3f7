// Import and export: files into the vault and the vault out to files.
import { useState } from "react";
import { dialog } from "../../ipc/builtins";
import { call, type CommandArgs, type CommandName } from "../../ipc/commands";
import { errorText } from "../../lib/rules";

export function ImportExport({ onImport, onPagesChanged, onOpenPage }: { onImport(): void; onPagesChanged(): void; onOpenPage(path: string): void }) {
  const onError = (e: unknown) => setDone(errorText(e));
  const [done, setDone] = useState<string | null>(null);
  const run = async <N extends CommandName>(title: string, fallback: string, cmd: N, args: (p: string) => CommandArgs[N], open = false) => {
    try {
      const p = open ? await dialog.openFile(title) : await dialog.save(title, fallback);
      if (!p) return;
      await call(cmd, args(p));
      setDone(`${title}: done.`);
    } catch (e) {
      onError(e);
    }
  };
  return (
    <>
      <div className="row tools">
        <button onClick={onImport}>Import passwords…</button>
        <button onClick={() => void run("Export the whole vault", "vault.zip", "export_vault_complete", (filePath) => ({ filePath, password: null }))}>Export vault…</button>
        <button onClick={() => void run("Export secrets", "secrets.csv", "export_secrets_only", (filePath) => ({ filePath, format: "csv" }))}>Export secrets…</button>
        <button onClick={() => void run("Import a vault export", "", "import_from_zip", (zipPath) => ({ zipPath, password: null }), true)}>Import from zip…</button>
        <button onClick={() => void run("Import a markdown file", "", "preview_markdown_import", (filePath) => ({ filePath }), true)}>Import markdown…</button>
      </div>
      {done && <p className="muted">{done}</p>}
    </>
  );
}
