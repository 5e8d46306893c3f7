// The git scheduler beside hosted sync: its state in words and its commands. No backend drives
// it in this build, so it reads "not configured" and its actions answer so in place.
import { useEffect, useState } from "react";
import { commands } from "../../ipc/commands";
import { errorText } from "../../lib/rules";
import { textOrLocalTime } from "../../lib/display";

interface SchedulerStatus {
  backend: string;
  state: string;
  last_sync: string | null;
  last_error: string | null;
  pending_conflicts: number;
}
interface Conflict {
  path: string;
  local_content: string;
  remote_content: string;
}

const BACKENDS = [
  ["local_git", "History only (no remote)"],
  ["hosted", "Nuvrel account"],
  ["gdrive", "Google Drive"],
  ["disabled", "Off"],
] as const;

export function GitScheduler() {
  const [status, setStatus] = useState<SchedulerStatus | null>(null);
  const [backend, setBackend] = useState<string>("local_git");
  const [said, setSaid] = useState<string | null>(null);
  const [conflicts, setConflicts] = useState<Conflict[]>([]);
  const load = () => commands.sync_status<SchedulerStatus>().then(setStatus, (e) => setSaid(errorText(e)));
  useEffect(() => void load(), []);
  const act = async (run: () => Promise<unknown>, done?: string) => {
    try {
      await run();
      if (done) setSaid(done);
    } catch (e) {
      setSaid(errorText(e));
    }
    await load();
  };
  const words =
    status && (status.backend === "none" ? "Not configured: no backend drives it." : `${status.backend}, ${status.state}${status.last_sync ? `, last synced ${textOrLocalTime(status.last_sync)}` : ""}${status.last_error ? `, last error: ${status.last_error}` : ""}`);
  return (
    <details className="sync-card">
      <summary>Git scheduler</summary>
      {words && <p data-testid="scheduler-state">{words}</p>}
      <div className="row tools">
        <button
          onClick={() =>
            void act(async () => {
              const r = await commands.sync_now<{ success: boolean; files_changed: number; conflicts: Conflict[] }>();
              setConflicts(r.conflicts);
              setSaid(r.success ? `${r.files_changed} files changed.` : "The sync did not succeed.");
            })
          }
        >
          Run now
        </button>
        <button onClick={() => void act(() => commands.sync_stop(), "Stopped.")}>Stop</button>
        <select aria-label="Scheduler backend" value={backend} onChange={(e) => setBackend(e.target.value)}>
          {BACKENDS.map(([b, w]) => (
            <option key={b} value={b}>
              {w}
            </option>
          ))}
        </select>
        <button onClick={() => void act(() => commands.sync_configure({ backend, remoteUrl: null, intervalSecs: null }), "Configured.")}>Configure</button>
      </div>
      {said && (
        <p className="muted" role="status">
          {said}
        </p>
      )}
      {conflicts.map((c) => (
        <div key={c.path} className="row">
          <span className="grow">{c.path}</span>
          {(["keep_local", "keep_remote", "keep_both"] as const).map((resolution) => (
            <button key={resolution} onClick={() => void act(() => commands.sync_resolve_conflict({ path: c.path, resolution }), "Resolved.").then(() => setConflicts((l) => l.filter((x) => x.path !== c.path)))}>
              {resolution === "keep_local" ? "Keep this device's" : resolution === "keep_remote" ? "Keep the other" : "Keep both"}
            </button>
          ))}
        </div>
      ))}
    </details>
  );
}
