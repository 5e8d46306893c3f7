// The open security alerts, most urgent first, each with the page it names and Dismiss; a scan
// raises the current ones and retires those whose cause has gone.
import { useCallback, useEffect, useState } from "react";
import { commands } from "../../ipc/commands";
import { localDateTime, parseInstant } from "../../lib/display";
import { alertsInOrder, scanFound, type SecurityAlert } from "../../lib/records";
import { errorText } from "../../lib/rules";
import { usePages } from "../pages";
import { Failure, PageLink, useAction, type OpenPage } from "./acting";

export function SecurityAlerts({ onOpenPage }: { onOpenPage: OpenPage }) {
  const [alerts, setAlerts] = useState<SecurityAlert[] | null>(null);
  const [loadErr, setLoadErr] = useState<string | null>(null);
  const [found, setFound] = useState<string | null>(null);
  const [rowErr, setRowErr] = useState<{ id: string; text: string } | null>(null);
  const scan = useAction();
  const load = useCallback(
    () =>
      commands.get_security_alerts<SecurityAlert[]>().then(
        (l) => (setAlerts(l ?? []), setLoadErr(null)),
        (e) => setLoadErr(errorText(e)),
      ),
    [],
  );
  useEffect(() => void load(), [load]);
  // Alerts name pages by path; the link reads as the page's title.
  const listed = usePages()?.index.byPath;
  const runScan = () =>
    void scan.run(async () => {
      setFound(null);
      const n = await commands.run_security_scan<number>();
      setFound(scanFound(n));
      await load();
    });
  const dismiss = async (id: string) => {
    setRowErr(null);
    try {
      await commands.dismiss_security_alert({ alertId: id });
      setAlerts((l) => l?.filter((a) => a.id !== id) ?? null);
    } catch (e) {
      setRowErr({ id, text: errorText(e) });
    }
  };
  return (
    <section className="records-view" aria-label="Security alerts">
      <div className="row tools">
        <button className="primary" disabled={scan.busy} onClick={runScan}>
          {scan.busy ? "Scanning…" : "Run security scan"}
        </button>
        {found && <span role="status" data-testid="scan-found">{found}</span>}
      </div>
      <p className="hint">The scan rates every stored password and raises an alert for each weak or reused one; alerts whose cause has gone leave the list. A password that is still weak or reused is raised again by the next scan.</p>
      <Failure text={scan.error ?? loadErr} />
      {alerts && !alerts.length && <p className="muted">No open security alerts.</p>}
      {alerts && alerts.length > 0 && (
        <ul className="alerts" aria-label="Open security alerts">
          {alertsInOrder(alerts).map((a) => {
            const at = parseInstant(a.timestamp);
            return (
              <li key={a.id} className={`alert-item severity-${a.severity.toLowerCase()}`} data-alert-id={a.id} aria-label={a.title}>
                <div className="row">
                  <span className="severity">{a.severity}</span>
                  <strong className="grow">{a.title}</strong>
                  <small className="muted">{at ? localDateTime(at) : a.timestamp}</small>
                  <button onClick={() => void dismiss(a.id)}>Dismiss</button>
                </div>
                <p>{a.description}</p>
                {a.page_path && (
                  <p className="small">
                    {a.label ? <>“{a.label}” on </> : null}
                    <PageLink path={a.page_path} title={listed?.get(a.page_path)?.meta.title} onOpenPage={onOpenPage} />
                  </p>
                )}
                {rowErr?.id === a.id && <Failure text={rowErr.text} />}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
