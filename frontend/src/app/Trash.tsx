// Deleted pages: restored, deleted for good, or all emptied at once.
import { useCallback, useEffect, useState } from "react";
import { call, commands, type CommandArgs, type CommandName } from "../ipc/commands";

export function Trash({ onError, onChanged }: { onError(e: unknown): void; onChanged(): void }) {
  const [entries, setEntries] = useState<any[]>([]);
  const load = useCallback(() => commands.trash_list<any[]>().then(setEntries, onError), [onError]);
  useEffect(() => void load(), [load]);
  const act = async <N extends CommandName>(cmd: N, args: CommandArgs[N]) => {
    try {
      await call(cmd, args);
      await load();
      onChanged();
    } catch (e) {
      onError(e);
    }
  };
  return (
    <section aria-label="Trash">
      <div className="row">
        <h2 className="grow">Trash</h2>
        <button disabled={!entries.length} onClick={() => void act("trash_empty", {})}>Empty trash</button>
      </div>
      {!entries.length && <p className="muted">The trash is empty.</p>}
      <ul>
        {entries.map((t) => (
          <li key={t.id} className="row">
            <span className="grow">{t.title ?? t.original_path ?? t.id}</span>
            <button onClick={() => void act("trash_restore", { entryId: t.id })}>Restore</button>
            <button onClick={() => void act("trash_purge", { entryId: t.id })}>Delete forever</button>
          </li>
        ))}
      </ul>
    </section>
  );
}
