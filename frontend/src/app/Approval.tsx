// The dialog that answers a local API client's wait for secret access.
import { useEffect, useRef, useState } from "react";
import { commands } from "../ipc/commands";
import { listen } from "../ipc/transport";
import { approvalChoiceTexts } from "../lib/approval";
import { errorText, recentReads } from "../lib/rules";

interface Request {
  page_path: string;
  page_title?: string | null;
  client_id: string;
  client_name: string;
  request_id: string;
  tool_name?: string;
  target?: string;
  recent_secret_reads?: number;
}
type Choice = "once" | "always" | "session";

const answer = (r: Request, approved: boolean, remember: Choice) =>
  commands.approve_secret_access({ requestId: r.request_id, approved, remember }).catch((e) => console.warn("approve_secret_access:", errorText(e)));

export function ApprovalDialog() {
  const [req, setReq] = useState<Request | null>(null);
  const [left, setLeft] = useState(30);
  const [choice, setChoice] = useState<Choice>("once");
  const current = useRef<Request | null>(null);

  useEffect(() => {
    const off = listen<Request>("secret-access-request", (e) => {
      // The request shown so far gets its answer, so no client waits on a dialog that is gone.
      if (current.current) void answer(current.current, false, "once");
      current.current = e.payload;
      setReq(e.payload);
      setLeft(30);
      setChoice("once");
    });
    return () => void off.then((f) => f());
  }, []);

  // One interval against a deadline, so the countdown and the denial keep time even when
  // renders lag behind the timer.
  const choiceRef = useRef<Choice>("once");
  choiceRef.current = choice;
  useEffect(() => {
    if (!req) return;
    const deadline = Date.now() + 30000;
    const t = setInterval(() => {
      const n = Math.max(0, Math.ceil((deadline - Date.now()) / 1000));
      setLeft(n);
      if (n === 0) decide(false);
    }, 1000);
    return () => clearInterval(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [req]);

  const decide = (approved: boolean) => {
    const r = current.current;
    if (!r) return;
    current.current = null;
    setReq(null);
    void answer(r, approved, choiceRef.current);
  };

  if (!req) return null;
  const reads = Number(req.recent_secret_reads ?? 0);
  const texts = approvalChoiceTexts(req);
  return (
    <div className="backdrop">
      <div role="dialog" aria-modal="true" aria-labelledby="approval-title" className="dialog">
        <h2 id="approval-title">Secret Access Request</h2>
        <p>
          <strong>{req.client_name}</strong> is requesting access to encrypted secrets.
        </p>
        <p data-testid="approval-page">
          {req.page_title ? (
            <>
              <strong>{req.page_title}</strong>{" "}
            </>
          ) : null}
          <code>{req.page_path}</code>
        </p>
        <p>{recentReads(reads)}</p>
        <fieldset>
          {(["once", "always", "session"] as const).map((c) => (
            <label key={c}>
              <input type="radio" name="remember" checked={choice === c} onChange={() => setChoice(c)} /> {texts[c]}
            </label>
          ))}
        </fieldset>
        <p className="muted" data-testid="countdown">Auto-deny in {left}s</p>
        <div className="row">
          <button onClick={() => decide(false)}>Deny</button>
          <button className="primary" autoFocus onClick={() => decide(true)}>
            Approve
          </button>
        </div>
      </div>
    </div>
  );
}
