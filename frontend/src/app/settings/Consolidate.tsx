// Consolidation: the credentials of the chosen folders grouped by site, reviewed (a site can be
// left out), tried in a test folder first, then merged into one page per site. The test folder
// holds real copies of the logins: it is offered for removal once tried, and goes before the run.
import { useEffect, useState } from "react";
import { commands } from "../../ipc/commands";
import { listen } from "../../ipc/transport";
import { localDateTime, parseInstant } from "../../lib/display";
import { CONSOLIDATE_TEST_FOLDER, keptPlan, progressText, wholeCount, withoutTestOutput, type ConsolidatePlan, type ConsolidateProgress } from "../../lib/records";
import { errorText } from "../../lib/rules";
import { ConfirmButton, Failure, PageLink, useAction, type OpenPage } from "./acting";

interface ConsolidateResult {
  pages_created: number;
  pages_merged: number;
  secrets_moved: number;
  source_pages_deleted: number;
  source_folders_deleted: string[];
  folders_created: string[];
}

export function Consolidate({ onOpenPage, onPagesChanged }: { onOpenPage: OpenPage; onPagesChanged(): void }) {
  const [folders, setFolders] = useState<string[] | null>(null);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [plan, setPlan] = useState<{ plan: ConsolidatePlan; sources: string[] } | null>(null);
  const [dropped, setDropped] = useState<Set<string>>(new Set());
  const [target, setTarget] = useState("credentials");
  const [testLimit, setTestLimit] = useState("3");
  const [progress, setProgress] = useState<ConsolidateProgress | null>(null);
  const [result, setResult] = useState<{ test: boolean; r: ConsolidateResult } | null>(null);
  // Whether a test run's folder is in the vault, and whether this screen removed it.
  const [testFolder, setTestFolder] = useState(false);
  const [testRemoved, setTestRemoved] = useState(false);
  const preview = useAction();
  const exec = useAction();
  const cleanup = useAction();
  useEffect(() => {
    commands.list_folders<string[]>().then(
      (l) => {
        setFolders((l ?? []).filter((f) => f !== CONSOLIDATE_TEST_FOLDER));
        setTestFolder((l ?? []).includes(CONSOLIDATE_TEST_FOLDER));
      },
      (e) => preview.setError(errorText(e)),
    );
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  // The copies go for good: through the trash, so the history and the index follow, and out of
  // it, where they would be one more place holding the passwords.
  const removeTestFolder = async () => {
    await commands.delete_folder({ name: CONSOLIDATE_TEST_FOLDER, action: "delete_pages" });
    const trashed = await commands.trash_list<{ id: string; original_path?: string }[]>();
    for (const t of trashed) if (t.original_path?.startsWith(`${CONSOLIDATE_TEST_FOLDER}/`)) await commands.trash_purge({ entryId: t.id });
    setTestFolder(false);
    setTestRemoved(true);
    onPagesChanged();
  };

  const makePlan = () =>
    void preview.run(async () => {
      const sources = [...chosen];
      setResult(null);
      setProgress(null);
      setDropped(new Set());
      setPlan({ plan: withoutTestOutput(await commands.utility_consolidate_preview<ConsolidatePlan>({ sourceFolders: sources })), sources });
    });
  const execute = (test: boolean) =>
    void exec.run(async () => {
      if (!plan) return;
      setResult(null);
      setProgress(null);
      setTestRemoved(false);
      // The test run empties its folder itself; the real run must not leave the copies behind.
      if (!test && testFolder) await removeTestFolder();
      const off = await listen<ConsolidateProgress>("consolidate-progress", (e) => setProgress(e.payload));
      try {
        const limit = wholeCount(testLimit);
        const sent = keptPlan(plan.plan, dropped);
        const r = await commands.utility_consolidate_execute<ConsolidateResult>({
          plan: sent,
          targetFolder: target.trim(),
          sourceFolders: plan.sources,
          testMode: test,
          testLimit: test ? limit : null,
        });
        // The last event may come after the reply: the reply's totals are the final word.
        const n = test && limit ? Math.min(limit, sent.groups.length) : sent.groups.length;
        setProgress({ current: n, total: n, current_domain: "Done", pages_created: r.pages_created, secrets_moved: r.secrets_moved });
        setResult({ test, r });
        if (test) setTestFolder(true);
        // The plan named pages that a real run has merged and removed.
        if (!test) setPlan(null);
      } finally {
        off();
        // Pages written before a failure are in the vault too.
        onPagesChanged();
      }
    });

  const kept = plan ? keptPlan(plan.plan, dropped) : null;
  const busy = preview.busy || exec.busy || cleanup.busy;
  return (
    <section className="records-view consolidate" aria-label="Consolidate">
      <p className="hint">Merges the credentials of each site into one page. Choose the folders to look through (none chosen: the whole vault), review the plan, try it in a test folder, then run it.</p>
      <fieldset className="folder-choice" aria-label="Folders to consolidate" disabled={busy}>
        <legend>Folders</legend>
        {folders && !folders.length && <span className="muted">The vault has no folders: the whole vault is looked through.</span>}
        {folders?.map((f) => (
          <label key={f} className="check">
            <input
              type="checkbox"
              checked={chosen.has(f)}
              onChange={(e) => {
                const next = new Set(chosen);
                if (e.target.checked) next.add(f);
                else next.delete(f);
                setChosen(next);
              }}
            />{" "}
            {f}
          </label>
        ))}
      </fieldset>
      <div className="row tools">
        <button className="primary" disabled={busy} onClick={makePlan}>
          {plan ? "Make the plan again" : "Preview the plan"}
        </button>
      </div>
      <Failure text={preview.error} />
      {plan && kept && (
        <>
          <p data-testid="consolidate-summary">
            {plan.plan.total_pages_scanned} page{plan.plan.total_pages_scanned === 1 ? "" : "s"} looked through; {kept.total_secrets} secret{kept.total_secrets === 1 ? "" : "s"} of {kept.groups.length} site{kept.groups.length === 1 ? "" : "s"} to merge.
          </p>
          {!plan.plan.groups.length && <p className="muted">No secret blocks to merge in these folders.</p>}
          <ul className="plan" aria-label="Consolidation plan">
            {plan.plan.groups.map((g) => (
              <li key={g.domain} aria-label={`Site ${g.domain}`}>
                <label className="check">
                  <input
                    type="checkbox"
                    disabled={busy}
                    checked={!dropped.has(g.domain)}
                    onChange={(e) => {
                      const next = new Set(dropped);
                      if (e.target.checked) next.delete(g.domain);
                      else next.add(g.domain);
                      setDropped(next);
                    }}
                  />{" "}
                  <strong>{g.domain}</strong> <span className="muted">({g.entries.length})</span>
                </label>
                <ul className="credentials">
                  {g.entries.map((e, i) => {
                    const at = parseInstant(e.updated_at);
                    return (
                      <li key={i}>
                        <PageLink path={e.page_path} title={e.page_title} onOpenPage={onOpenPage} /> <span>“{e.label}”</span>{" "}
                        <small className="muted">changed {at ? localDateTime(at) : e.updated_at}</small>
                      </li>
                    );
                  })}
                </ul>
              </li>
            ))}
          </ul>
          <div className="row tools">
            <label>
              Target folder
              <input value={target} disabled={busy} onChange={(e) => setTarget(e.target.value)} placeholder="credentials" />
            </label>
            <label>
              Sites in the test run
              <input value={testLimit} disabled={busy} onChange={(e) => setTestLimit(e.target.value)} inputMode="numeric" size={4} />
            </label>
          </div>
          <div className="row tools">
            <button disabled={busy || !kept.groups.length || wholeCount(testLimit) === null} onClick={() => execute(true)}>
              Test run
            </button>
            <ConfirmButton
              disabled={busy || !kept.groups.length}
              label="Consolidate"
              question={`Merge ${kept.total_secrets} secret${kept.total_secrets === 1 ? "" : "s"} into one page per site in “${target.trim() || "credentials"}”? Source pages holding nothing but their secrets are deleted.`}
              yes="Consolidate now"
              onYes={() => execute(false)}
            />
          </div>
          {wholeCount(testLimit) === null && <p className="inline-error">The test run takes a whole number of sites (0 for all of them).</p>}
        </>
      )}
      {progress && (
        <div className="progress" role="status" aria-label="Consolidation progress" data-testid="consolidate-progress">
          <progress max={Math.max(progress.total, 1)} value={progress.current_domain === "Done" ? Math.max(progress.total, 1) : Math.max(progress.current - 1, 0)} />
          <span>{progressText(progress)}</span>
        </div>
      )}
      <Failure text={exec.error} />
      {result && (
        <div role="status" aria-label="Consolidation result" data-testid="consolidate-result">
          <p>
            {result.test ? "Test run done in “_consolidate-test”; nothing was deleted." : "Consolidation done."}{" "}
            {`${result.r.pages_created} page${result.r.pages_created === 1 ? "" : "s"} created, ${result.r.pages_merged} merged, ${result.r.secrets_moved} secret${result.r.secrets_moved === 1 ? "" : "s"} moved.`}
          </p>
          {result.r.source_folders_deleted.length > 0 && <p className="muted">Emptied folders removed: {result.r.source_folders_deleted.join(", ")}.</p>}
        </div>
      )}
      {testFolder && (
        <div className="row tools" role="group" aria-label="Test folder">
          <span className="grow">
            “{CONSOLIDATE_TEST_FOLDER}” holds copies of your logins from a test run; they sync and count as reused passwords until it is removed.
          </span>
          <button disabled={busy} onClick={() => void cleanup.run(removeTestFolder)}>
            Remove the test folder
          </button>
        </div>
      )}
      {testRemoved && (
        <p className="muted" role="status" data-testid="test-folder-removed">
          The test folder “{CONSOLIDATE_TEST_FOLDER}” was removed.
        </p>
      )}
      <Failure text={cleanup.error} />
    </section>
  );
}
