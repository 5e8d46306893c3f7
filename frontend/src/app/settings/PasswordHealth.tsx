// Password health: the counts by score and the reused values, the weak and reused credentials
// as links to their pages (the values never leave the back end), and beside them the health
// score of every security scan as a chart over time.
import { useEffect, useRef, useState } from "react";
import { commands } from "../../ipc/commands";
import { localDate, localDateTime, parseInstant } from "../../lib/display";
import { healthFigures, type HealthEntry, type HealthReport } from "../../lib/records";
import { errorText } from "../../lib/rules";
import { chartConfig } from "../drawn";
import { Failure, PageLink, type OpenPage } from "./acting";

interface HealthSnapshot {
  timestamp: string;
  score: number;
  total_credentials: number;
  weak_count: number;
  reused_count: number;
}

export function PasswordHealth({ onOpenPage }: { onOpenPage: OpenPage }) {
  const [report, setReport] = useState<HealthReport | null>(null);
  const [history, setHistory] = useState<HealthSnapshot[] | null>(null);
  const [err, setErr] = useState<string | null>(null);
  const [historyErr, setHistoryErr] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    commands.utility_password_health<HealthReport>().then(
      (r) => live && setReport(r),
      (e) => live && setErr(errorText(e)),
    );
    commands.get_health_history<HealthSnapshot[]>().then(
      (l) => live && setHistory(l ?? []),
      (e) => live && setHistoryErr(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <div className="row health" aria-label="Password health">
      <section className="grow health-now" aria-label="Current password health">
        <Failure text={err} />
        {report && <HealthNow report={report} onOpenPage={onOpenPage} />}
      </section>
      <section className="grow health-history" aria-label="Health over time">
        <h3>Health over time</h3>
        <Failure text={historyErr} />
        {history && !history.length && <p className="muted">No health history yet: every security scan (Activity → Security Alerts) keeps a snapshot.</p>}
        {history && history.length > 0 && <HealthChart list={history} />}
      </section>
    </div>
  );
}

function HealthNow({ report, onOpenPage }: { report: HealthReport; onOpenPage: OpenPage }) {
  const f = healthFigures(report);
  if (!f.total) return <p className="muted">No stored passwords to rate yet.</p>;
  return (
    <>
      <dl className="data" aria-label="Health summary">
        <div className="row"><dt>Passwords rated</dt><dd>{f.total}</dd></div>
        {f.byScore.map((s) => (
          <div className="row" key={s.score}>
            <dt>{s.name} (score {s.score})</dt>
            <dd>{s.count}</dd>
          </div>
        ))}
        <div className="row"><dt>Reused</dt><dd>{f.reusedCount}</dd></div>
        <div className="row"><dt>Neither weak nor reused</dt><dd>{f.soundPercent}%</dd></div>
      </dl>
      <CredentialList title="Weak passwords" entries={f.weak} empty="No weak passwords." onOpenPage={onOpenPage} detail={(e) => `${e.label_text}, crack time ${e.crack_time}, about ${Math.round(e.entropy_bits)} bits`} />
      <CredentialList title="Reused passwords" entries={f.reused} empty="No password is used twice." onOpenPage={onOpenPage} detail={(e) => e.label_text} />
    </>
  );
}

function CredentialList({ title, entries, empty, detail, onOpenPage }: { title: string; entries: HealthEntry[]; empty: string; detail(e: HealthEntry): string; onOpenPage: OpenPage }) {
  return (
    <section aria-label={title}>
      <h4>
        {title} ({entries.length})
      </h4>
      {entries.length ? (
        <ul className="credentials">
          {entries.map((e, i) => (
            <li key={i}>
              <PageLink path={e.page_path} title={e.page_title} onOpenPage={onOpenPage} /> <span>“{e.label}”</span> <small className="muted">{detail(e)}</small>
            </li>
          ))}
        </ul>
      ) : (
        <p className="muted">{empty}</p>
      )}
    </section>
  );
}

const when = (s: HealthSnapshot) => parseInstant(s.timestamp)?.getTime() ?? 0;

function HealthChart({ list }: { list: HealthSnapshot[] }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const sorted = [...list].sort((a, b) => when(a) - when(b));
  const last = sorted[sorted.length - 1];
  useEffect(() => {
    let chart: { destroy(): void } | undefined;
    let live = true;
    void import("chart.js/auto").then(({ default: Chart }) => {
      if (!live || !canvas.current) return;
      const dark = document.documentElement.dataset.base !== "light";
      const line = (label: string, pick: (s: HealthSnapshot) => number, axis: string) => ({
        label,
        data: sorted.map((s) => ({ x: when(s), y: pick(s) })),
        yAxisID: axis,
        // Straight: a curve would swing below zero between two counts.
        tension: 0,
      });
      // Scans often come minutes apart: a lone instant gets an hour on each side.
      const first = when(sorted[0]), end = when(last), hour = 3_600_000;
      const span = first === end ? { min: first - hour, max: end + hour } : {};
      const sameDay = localDate(new Date(first)) === localDate(new Date(end));
      // Scans minutes apart would repeat one minute on every tick.
      const clock: Intl.DateTimeFormatOptions = end - first < hour ? { hour: "2-digit", minute: "2-digit", second: "2-digit" } : { hour: "2-digit", minute: "2-digit" };
      const config = chartConfig(
        {
          type: "line",
          data: { datasets: [line("Health score", (s) => s.score, "y"), line("Weak", (s) => s.weak_count, "y1"), line("Reused", (s) => s.reused_count, "y1")] },
          options: {
            animation: false,
            scales: {
              x: { type: "linear", ...span, ticks: { maxTicksLimit: 6, callback: (v: number) => (sameDay ? new Date(v).toLocaleTimeString([], clock) : localDate(new Date(v))) } },
              y: { min: 0, max: 100, title: { display: true, text: "Score" } },
              y1: { position: "right", beginAtZero: true, ticks: { precision: 0, color: dark ? "#c0c0d0" : undefined }, grid: { drawOnChartArea: false }, title: { display: true, text: "Passwords" } },
            },
            plugins: { tooltip: { callbacks: { title: (items: { parsed: { x: number } }[]) => (items.length ? localDateTime(new Date(items[0].parsed.x)) : "") } } },
          },
        },
        dark,
      );
      chart = new Chart(canvas.current, config as any);
    });
    return () => {
      live = false;
      chart?.destroy();
    };
  }, [list]); // eslint-disable-line react-hooks/exhaustive-deps
  const at = parseInstant(last.timestamp);
  return (
    <>
      <div className="stats-chart">
        <canvas ref={canvas} role="img" aria-label="Health score, weak and reused passwords over time" data-testid="health-chart" />
      </div>
      <p className="small muted">
        Last scan {at ? localDateTime(at) : last.timestamp}: score {Math.round(last.score)} of 100, {last.weak_count} weak and {last.reused_count} reused of {last.total_credentials}.
      </p>
    </>
  );
}
