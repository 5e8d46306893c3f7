// The utilities that look through the whole vault or change it at once: its figures, duplicates,
// the breach check, the tags across every page, and the search index and help pages made anew.
import { useCallback, useEffect, useState } from "react";
import { commands } from "../../ipc/commands";
import { breachFailure, statsFigures, type VaultStatsReport } from "../../lib/records";
import { errorText } from "../../lib/rules";
import { CountList } from "../VaultStats";
import { ConfirmButton, Failure, PageLink, useAction, type OpenPage } from "./acting";
import { CommandView } from "./common";

interface DuplicateEntry {
  page_title: string;
  page_path: string;
  label: string;
  username: string | null;
  url: string | null;
}

export function Duplicates({ onOpenPage }: { onOpenPage: OpenPage }) {
  const [groups, setGroups] = useState<{ key: string; entries: DuplicateEntry[] }[] | null>(null);
  const [err, setErr] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    commands.utility_find_duplicates<{ groups: { key: string; entries: DuplicateEntry[] }[] }>().then(
      (r) => live && setGroups(r.groups ?? []),
      (e) => live && setErr(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, []);
  if (err) return <Failure text={err} />;
  if (!groups) return null;
  if (!groups.length) return <p className="muted">No duplicate credentials found.</p>;
  return (
    <section className="records-view" aria-label="Duplicate credentials">
      <p className="hint">Secret blocks that look like the same credential: nearly the same label or site, or the same user name.</p>
      {groups.map((g, i) => (
        <section key={i} className="card" aria-label={`Duplicates of ${g.key || "(no label)"}`}>
          <strong>{g.key || "(no label)"}</strong>
          <ul className="credentials">
            {g.entries.map((e, j) => (
              <li key={j}>
                <PageLink path={e.page_path} title={e.page_title} onOpenPage={onOpenPage} /> <span>“{e.label}”</span>
                {e.username && <small className="muted"> user {e.username}</small>}
                {e.url && <small className="muted"> at {e.url}</small>}
              </li>
            ))}
          </ul>
        </section>
      ))}
    </section>
  );
}

interface BreachReport {
  entries: { page_title: string; page_path: string; label: string; breach_count: number }[];
  total_checked: number;
  total_breached: number;
}

// Runs only when asked: it is the one utility that sends anything out of the machine.
export function BreachCheck({ onOpenPage }: { onOpenPage: OpenPage }) {
  const [report, setReport] = useState<BreachReport | null>(null);
  const check = useAction();
  const run = () =>
    void check.run(async () => {
      setReport(null);
      try {
        setReport(await commands.utility_breach_check<BreachReport>());
      } catch (e) {
        throw breachFailure(errorText(e));
      }
    });
  return (
    <section className="records-view" aria-label="Breach check">
      <p className="note" data-testid="breach-notice">
        The breach check sends the first five characters of each password's SHA-1 digest to the range service and compares the rest on this computer. Neither the passwords nor their full digests leave the machine.
      </p>
      <div className="row tools">
        <button className="primary" disabled={check.busy} onClick={run}>
          {check.busy ? "Checking…" : "Check for breaches"}
        </button>
      </div>
      <Failure text={check.error} />
      {report && (
        <>
          <p role="status" data-testid="breach-result">
            {report.total_breached
              ? `${report.total_breached} of ${report.total_checked} passwords appear in known breaches.`
              : `None of the ${report.total_checked} passwords appears in a known breach.`}
          </p>
          {report.entries.length > 0 && (
            <ul className="credentials" aria-label="Breached passwords">
              {report.entries.map((e, i) => (
                <li key={i}>
                  <PageLink path={e.page_path} title={e.page_title} onOpenPage={onOpenPage} /> <span>“{e.label}”</span>{" "}
                  <small className="muted">seen {e.breach_count.toLocaleString()} time{e.breach_count === 1 ? "" : "s"}</small>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  );
}

interface TagUsage {
  tag: string;
  count: number;
  pages: string[];
}
type TagOp = { type: "rename"; from: string; to: string } | { type: "delete"; tag: string } | { type: "merge"; from: string; into: string };

export function TagManager({ onPagesChanged }: { onPagesChanged(): void }) {
  const [tags, setTags] = useState<TagUsage[] | null>(null);
  const [loadErr, setLoadErr] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ tag: string; mode: "rename" | "merge"; value: string } | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const op = useAction();
  const load = useCallback(
    () =>
      commands.utility_list_tags_usage<TagUsage[]>().then(
        (l) => (setTags(l ?? []), setLoadErr(null)),
        (e) => setLoadErr(errorText(e)),
      ),
    [],
  );
  useEffect(() => void load(), [load]);
  const apply = (o: TagOp, what: string) =>
    void op.run(async () => {
      setDone(null);
      const r = await commands.utility_bulk_tag_operation<{ affected_pages: number }>({ op: o });
      setEditing(null);
      setDone(`${what}: ${r.affected_pages} page${r.affected_pages === 1 ? "" : "s"} changed.`);
      onPagesChanged();
      await load();
    });
  if (loadErr) return <Failure text={loadErr} />;
  if (!tags) return null;
  const names = tags.map((t) => t.tag);
  return (
    <section className="records-view" aria-label="Tag manager">
      {done && <p role="status" data-testid="tag-done">{done}</p>}
      <Failure text={op.error} />
      {!tags.length && <p className="muted">No page has a tag yet.</p>}
      <ul className="tag-usage">
        {tags.map((t) => (
          <li key={t.tag} aria-label={`Tag ${t.tag}`}>
            <div className="row">
              <strong className="grow">{t.tag}</strong>
              <span className="count">{t.count} page{t.count === 1 ? "" : "s"}</span>
              <button disabled={op.busy} onClick={() => setEditing({ tag: t.tag, mode: "rename", value: t.tag })}>Rename</button>
              <button disabled={op.busy || tags.length < 2} onClick={() => setEditing({ tag: t.tag, mode: "merge", value: names.find((n) => n !== t.tag) ?? "" })}>Merge…</button>
              <ConfirmButton disabled={op.busy} label="Delete" question={`Remove the tag “${t.tag}” from ${t.count} page${t.count === 1 ? "" : "s"}?`} yes="Remove tag" onYes={() => apply({ type: "delete", tag: t.tag }, `Removed “${t.tag}”`)} />
            </div>
            {editing?.tag === t.tag && (
              <form
                className="row"
                onSubmit={(e) => {
                  e.preventDefault();
                  const v = editing.value.trim();
                  if (!v || v === t.tag) return;
                  if (editing.mode === "rename") apply({ type: "rename", from: t.tag, to: v }, `Renamed “${t.tag}” to “${v}”`);
                  else apply({ type: "merge", from: t.tag, into: v }, `Merged “${t.tag}” into “${v}”`);
                }}
              >
                {editing.mode === "rename" ? (
                  <input aria-label={`New name for ${t.tag}`} value={editing.value} onChange={(e) => setEditing({ ...editing, value: e.target.value })} autoFocus />
                ) : (
                  <select aria-label={`Merge ${t.tag} into`} value={editing.value} onChange={(e) => setEditing({ ...editing, value: e.target.value })}>
                    {names.filter((n) => n !== t.tag).map((n) => (
                      <option key={n} value={n}>{n}</option>
                    ))}
                  </select>
                )}
                <button type="submit" className="primary" disabled={op.busy || !editing.value.trim() || editing.value.trim() === t.tag}>
                  {editing.mode === "rename" ? "Rename tag" : "Merge tag"}
                </button>
                <button type="button" onClick={() => setEditing(null)}>Cancel</button>
              </form>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

// Two repairs that take a while or overwrite the built-in help pages: each asks first.
// The vault's figures now, read from its page files.
export function VaultFigures() {
  return (
    <CommandView
      cmd="utility_vault_stats"
      render={(r: VaultStatsReport) => {
        const f = statsFigures(r);
        return (
          <section className="records-view vault-figures" aria-label="Vault figures">
            <h3>The vault now</h3>
            <dl className="data">
              {f.rows.map(([label, value]) => (
                <div key={label} className="row">
                  <dt>{label}</dt>
                  <dd>{value}</dd>
                </div>
              ))}
            </dl>
            <div className="row stats-lists">
              <CountList title="Pages per folder" items={f.folders} empty="No folders." />
              <CountList title="Most used tags" items={f.tags} empty="No tags." />
            </div>
          </section>
        );
      }}
    />
  );
}

export function Maintenance({ onPagesChanged }: { onPagesChanged(): void }) {
  const [done, setDone] = useState<string | null>(null);
  const act = useAction();
  return (
    <section className="records-view" aria-label="Maintenance">
      <h3>Maintenance</h3>
      <div className="row tools">
        <ConfirmButton
          disabled={act.busy}
          label="Rebuild search index"
          question="Read every page again and build the search index anew? Search may be incomplete until it finishes."
          yes="Rebuild"
          onYes={() =>
            void act.run(async () => {
              setDone(null);
              await commands.rebuild_search_index();
              setDone("The search index was rebuilt.");
            })
          }
        />
        <ConfirmButton
          disabled={act.busy}
          label="Reset help pages"
          question="Write the built-in help pages anew? Changes you made to them are lost; your other pages are not touched."
          yes="Reset"
          onYes={() =>
            void act.run(async () => {
              setDone(null);
              const text = await commands.utility_reset_help_pages<string>();
              setDone(`${text}.`);
              onPagesChanged();
            })
          }
        />
      </div>
      {act.busy && <p className="muted">Working…</p>}
      {done && <p role="status" data-testid="maintenance-done">{done}</p>}
      <Failure text={act.error} />
    </section>
  );
}
