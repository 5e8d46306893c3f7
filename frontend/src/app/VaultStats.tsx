// The statistics snapshots: totals over time as a chart, the newest snapshot's counts per
// folder and tag as lists, and every snapshot by its local date.
import { useEffect, useRef, useState } from "react";
import { commands } from "../ipc/commands";
import { errorText } from "../lib/rules";
import { localDate, localDateTime, parseInstant } from "../lib/display";
import { chartConfig } from "./drawn";

interface Snapshot {
  timestamp: string;
  total_pages: number;
  total_secrets: number;
  total_folders: number;
  folder_counts: { folder: string; count: number }[];
  tag_counts: { tag: string; count: number }[];
  avg_password_strength: number | null;
}

const when = (s: Snapshot) => parseInstant(s.timestamp)?.getTime() ?? 0;
const shownAt = (s: Snapshot) => {
  const d = parseInstant(s.timestamp);
  return d ? localDateTime(d) : s.timestamp;
};
const strength = (v: number | null) => (typeof v === "number" ? v.toFixed(1) : "—");

export function VaultStats() {
  const [list, setList] = useState<Snapshot[] | null>(null);
  const [err, setErr] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    commands.get_vault_stats<Snapshot[]>().then(
      (l) => live && setList([...l].sort((a, b) => when(a) - when(b))),
      (e) => live && setErr(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, []);
  if (err) return <p className="inline-error" role="status">{err}</p>;
  if (!list) return null;
  if (!list.length) return <p className="muted">No statistics yet: a snapshot is kept after an unlock, at most one a day.</p>;
  const last = list[list.length - 1];
  return (
    <div className="vault-stats" aria-label="Vault statistics over time">
      <StatsChart list={list} />
      <h3>Latest snapshot, {shownAt(last)}</h3>
      <dl className="data">
        <div className="row"><dt>Pages</dt><dd>{last.total_pages}</dd></div>
        <div className="row"><dt>Secrets</dt><dd>{last.total_secrets}</dd></div>
        <div className="row"><dt>Folders</dt><dd>{last.total_folders}</dd></div>
        <div className="row"><dt>Average password strength</dt><dd>{strength(last.avg_password_strength)}</dd></div>
      </dl>
      <div className="row stats-lists">
        <CountList title="Pages per folder" items={last.folder_counts.map((f) => [f.folder, f.count])} empty="No folders." />
        <CountList title="Pages per tag" items={last.tag_counts.map((t) => [t.tag, t.count])} empty="No tags." />
      </div>
      <h3>Every snapshot</h3>
      <table className="data">
        <thead>
          <tr><th>Taken</th><th>Pages</th><th>Secrets</th><th>Folders</th><th>Average strength</th></tr>
        </thead>
        <tbody>
          {[...list].reverse().map((s, i) => (
            <tr key={i}>
              <td>{shownAt(s)}</td>
              <td>{s.total_pages}</td>
              <td>{s.total_secrets}</td>
              <td>{s.total_folders}</td>
              <td>{strength(s.avg_password_strength)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

// Names with their counts, the largest first.
export function CountList({ title, items, empty }: { title: string; items: [string, number][]; empty: string }) {
  const sorted = [...items].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]));
  return (
    <section className="grow" aria-label={title}>
      <h4>{title}</h4>
      {sorted.length ? (
        <ul className="counts">
          {sorted.map(([name, n]) => (
            <li key={name}>
              <span>{name}</span> <span className="count">{n}</span>
            </li>
          ))}
        </ul>
      ) : (
        <p className="muted">{empty}</p>
      )}
    </section>
  );
}

function StatsChart({ list }: { list: Snapshot[] }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    let chart: { destroy(): void } | undefined;
    let live = true;
    void import("chart.js/auto").then(({ default: Chart }) => {
      if (!live || !canvas.current) return;
      // Time runs along a number axis, so the gaps between snapshots keep their length.
      const series = (label: string, key: "total_pages" | "total_secrets" | "total_folders") => ({
        label,
        data: list.map((s) => ({ x: when(s), y: s[key] })),
        tension: 0.2,
      });
      // A single instant would stretch the axis over years: give it a day on each side.
      const first = when(list[0]), last = when(list[list.length - 1]), day = 86_400_000;
      const span = first === last ? { min: first - day, max: last + day } : {};
      // Over a few days, a tick a day: finer ticks would repeat a date.
      const step = (first === last ? 2 * day : last - first) <= 8 * day ? { stepSize: day } : {};
      const config = chartConfig(
        {
          type: "line",
          data: { datasets: [series("Pages", "total_pages"), series("Secrets", "total_secrets"), series("Folders", "total_folders")] },
          options: {
            animation: false,
            scales: {
              x: { type: "linear", ...span, ticks: { maxTicksLimit: 8, ...step, callback: (v: number) => localDate(new Date(v)) } },
              y: { beginAtZero: true, ticks: { precision: 0 } },
            },
            plugins: { tooltip: { callbacks: { title: (items: { parsed: { x: number } }[]) => (items.length ? localDateTime(new Date(items[0].parsed.x)) : "") } } },
          },
        },
        document.documentElement.dataset.base !== "light",
      );
      chart = new Chart(canvas.current, config as any);
    });
    return () => {
      live = false;
      chart?.destroy();
    };
  }, [list]);
  return (
    <div className="stats-chart">
      <canvas ref={canvas} role="img" aria-label="Pages, secrets and folders over time" data-testid="stats-chart" />
    </div>
  );
}
