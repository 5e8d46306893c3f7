import { useCallback, useEffect, useRef, useState } from "react";
import { commands } from "../ipc/commands";
import { textOrLocalTime } from "../lib/display";
import { Confirm } from "./Confirm";
import { DiffView, type CommitDiff } from "./DiffView";

interface Commit {
  oid: string;
  message: string;
  timestamp: string;
}

// The owner's own git holding the repository (a rebase, a lock it took): the saves are on disk
// and their versions come once it is done.
interface HistoryStatus {
  held: boolean;
  message?: string;
}

// The versions of one page; the parent shows it keyed by that page, so a diff asked for here
// never stays on screen for another.
export function History({ path, onError, onRestored }: { path: string; onError(e: unknown): void; onRestored(): void }) {
  const [log, setLog] = useState<Commit[]>([]);
  const [diff, setDiff] = useState<CommitDiff | null>(null);
  const [n, setN] = useState(0);
  const reread = useCallback(() => setN((x) => x + 1), []);
  const [held, setHeld] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    commands.git_file_log<Commit[]>({ path, maxCount: 50 }).then((l) => live && setLog(l), (e) => live && onError(e));
    commands.git_history_status<HistoryStatus>().then((s) => live && setHeld(s.held ? (s.message ?? null) : null), (e) => live && onError(e));
    return () => {
      live = false;
    };
  }, [path, onError, n]);
  // Only the diff asked for last is shown, whatever order the replies come back in.
  const asked = useRef<string | null>(null);
  const showDiff = (oid: string) => {
    if (diff?.oid === oid) {
      asked.current = null;
      return setDiff(null);
    }
    asked.current = oid;
    commands.git_commit_diff<CommitDiff>({ oid, path }).then((d) => asked.current === oid && setDiff(d), onError);
  };
  return (
    <section aria-label="Version History">
      <h2>Version History</h2>
      {held && (
        <p className="notice" role="status" data-testid="history-held">
          {held}
        </p>
      )}
      {!log.length && <p className="muted">No versions yet.</p>}
      <ul className="versions">
        {log.map((c) => (
          <li key={c.oid}>
            <div className="row">
              <span className="grow">
                {c.message} <small className="muted">{textOrLocalTime(c.timestamp)}</small>
              </span>
              <button aria-expanded={diff?.oid === c.oid} onClick={() => showDiff(c.oid)}>Diff</button>
              <button onClick={() => commands.git_restore_to_commit({ oid: c.oid, path }).then(onRestored, onError)}>Restore</button>
            </div>
            {diff?.oid === c.oid && <DiffView diff={diff} onClose={() => setDiff(null)} />}
          </li>
        ))}
      </ul>
      <HistoryTools path={path} onChanged={reread} />
    </section>
  );
}

// What the scrub takes part in: shorter values are dropped by it too.
const SCRUB_MIN = 8;
const REPLACEMENT = "[moved into a secret]";

interface ScrubResult {
  kind: "clean" | "rewrote" | "left_in_history";
  commits?: number;
  remaining_objects?: number;
  reason?: string;
}

function scrubText(r: ScrubResult): string {
  if (r.kind === "clean") return "No recent version of this page holds the value; nothing was changed.";
  if (r.kind === "left_in_history") return `Nothing was changed, and the value stays in the history: ${r.reason}.`;
  const n = r.commits ?? 0;
  const left = r.remaining_objects ?? 0;
  return (
    `The value was replaced by ${REPLACEMENT} in ${n === 1 ? "1 version" : `${n} versions`} of this page.` +
    (left ? ` ${left === 1 ? "1 old object" : `${left} old objects`} could not be deleted from the repository and may still hold it.` : "")
  );
}

// The two changes of the history itself: a leaked value scrubbed from this page's recent
// versions, and the whole history replaced by one version. Both ask first.
function HistoryTools({ path, onChanged }: { path: string; onChanged(): void }) {
  const [open, setOpen] = useState<null | "scrub" | "reset">(null);
  const [values, setValues] = useState<string[]>([""]);
  const [asking, setAsking] = useState(false);
  const [said, setSaid] = useState<string | null>(null);
  const taking = values.filter((v) => [...v].length >= SCRUB_MIN);
  const short = values.some((v) => v !== "" && [...v].length < SCRUB_MIN);
  const close = () => {
    setOpen(null);
    setAsking(false);
    setValues([""]);
  };
  return (
    <div className="history-tools">
      <div className="row tools">
        <button aria-expanded={open === "scrub"} onClick={() => (open === "scrub" ? close() : (close(), setSaid(null), setOpen("scrub")))}>
          Remove a leaked value
        </button>
        <button aria-expanded={open === "reset"} onClick={() => (open === "reset" ? close() : (close(), setSaid(null), setOpen("reset")))}>
          Reset history
        </button>
      </div>
      {open === "scrub" && (
        <form
          className="stack"
          aria-label="Remove a leaked value"
          onSubmit={(e) => {
            e.preventDefault();
            if (taking.length) setAsking(true);
          }}
        >
          <p className="muted">
            A value typed into this page before it went into a secret block stays in the page's older versions. Type it here: in this page's versions of the last day it is replaced by {REPLACEMENT}. When it is also in older versions, in more
            than 30 of them or after a merge, nothing is changed and the value stays in the history.
          </p>
          {values.map((v, i) => (
            <input
              key={i}
              type="password"
              autoComplete="off"
              aria-label={`Leaked value ${i + 1}`}
              placeholder="The value as it was typed"
              value={v}
              onChange={(e) => {
                const next = [...values];
                next[i] = e.target.value;
                setValues(next);
                setAsking(false);
              }}
            />
          ))}
          {short && <p className="inline-error">Values shorter than {SCRUB_MIN} characters are left out.</p>}
          <div className="row">
            <button type="button" onClick={() => setValues([...values, ""])}>
              Another value
            </button>
            <button type="submit" disabled={!taking.length || asking}>
              Remove from history…
            </button>
            <button type="button" onClick={close}>
              Cancel
            </button>
          </div>
          {asking && (
            <Confirm
              label={`Rewrite the recent history of this page, replacing ${taking.length === 1 ? "this value" : `these ${taking.length} values`}?`}
              yes="Rewrite history"
              onNo={() => setAsking(false)}
              onYes={() =>
                commands.git_scrub_page_history<ScrubResult>({ path, values: taking }).then((r) => {
                  close();
                  setSaid(scrubText(r));
                  onChanged();
                })
              }
            >
              <p className="muted">The rewritten versions get new ids; the old ones are deleted. This cannot be undone.</p>
            </Confirm>
          )}
        </form>
      )}
      {open === "reset" && (
        <Confirm
          label="Reset the version history of the whole vault?"
          yes="Reset history"
          onNo={close}
          onYes={() =>
            commands.git_reset_history<string>().then(() => {
              close();
              setSaid("The version history was reset: it now starts with one version of every page as it is now, “Version history reset”.");
              onChanged();
            })
          }
        >
          <p className="muted">Every earlier version of every page is deleted, and no page can be restored to one of them. The pages themselves stay as they are. This cannot be undone.</p>
        </Confirm>
      )}
      {said && (
        <p role="status" data-testid="history-result">
          {said}
        </p>
      )}
    </div>
  );
}
