// A browser extension asks to pair while the pairing window is open: it gets its token only
// once the user accepts here, so a process the user did not start cannot pair unseen. Mounted
// only while the workspace is open: a locked window accepts nothing.
import { useEffect, useState } from "react";
import { commands } from "../ipc/commands";
import { listen } from "../ipc/transport";
import { textOrLocalTime } from "../lib/display";
import { errorText } from "../lib/rules";

export interface PairingAsk {
  requestId: string;
  origin: string;
  // The calling program and its process, as the connection's owner showed them; "" and null when not found.
  program: string;
  pid: number | null;
  requestedAt: string;
}
interface PairingStatus {
  armed: boolean;
  secondsLeft: number;
  requests: PairingAsk[];
}

export function PairingRequestDialog() {
  const [asks, setAsks] = useState<PairingAsk[]>([]);
  const [left, setLeft] = useState<number | null>(null);
  const [failed, setFailed] = useState<string | null>(null);

  useEffect(() => {
    const off = listen<PairingAsk>("extension-pairing-request", (e) => setAsks((now) => (now.some((a) => a.requestId === e.payload.requestId) ? now : [...now, e.payload])));
    // Shown only while the workspace is open: a request that came while it was locked is read here.
    commands.extension_pairing_status<PairingStatus>().then(
      (s) => s.requests.length > 0 && setAsks(s.requests),
      () => undefined,
    );
    return () => void off.then((f) => f());
  }, []);

  // While a request is shown, the back end says which still wait: the window's end, another
  // accepted request or Cancel in Settings answers them there.
  const showing = asks.length > 0;
  useEffect(() => {
    if (!showing) return;
    const read = () =>
      commands.extension_pairing_status<PairingStatus>().then(
        (s) => {
          setAsks(s.requests);
          setLeft(s.armed ? s.secondsLeft : null);
        },
        (e) => setFailed(errorText(e)),
      );
    void read();
    const t = setInterval(() => void read(), 1000);
    return () => clearInterval(t);
  }, [showing]);

  const decide = (a: PairingAsk, accepted: boolean) => {
    setFailed(null);
    setAsks((now) => (accepted ? [] : now.filter((x) => x.requestId !== a.requestId)));
    commands.answer_extension_pairing({ requestId: a.requestId, accepted }).catch((e) => setFailed(errorText(e)));
  };

  if (!showing && !failed) return null;
  return (
    <div className="backdrop">
      <div role="dialog" aria-modal="true" aria-labelledby="pairing-request-title" className="dialog">
        <h2 id="pairing-request-title">Pair a browser extension?</h2>
        <p>Accept only a request you just made with Pair in the extension: the one you accept gets a token for this vault.</p>
        <ul className="stack" aria-label="Pairing requests">
          {asks.map((a) => (
            <li key={a.requestId} className="row">
              <span>
                {a.origin ? <code>{a.origin}</code> : "A program that is not a browser extension (it sent no origin)"}, from{" "}
                {a.program ? (
                  <>
                    <strong>{a.program}</strong> (process {a.pid})
                  </>
                ) : (
                  "a program that could not be found"
                )}
                , asked at {textOrLocalTime(a.requestedAt)}
              </span>
              <button onClick={() => decide(a, false)}>Refuse</button>
              <button className="primary" onClick={() => decide(a, true)}>
                Accept
              </button>
            </li>
          ))}
        </ul>
        {left !== null && <p className="muted">The pairing window closes in {left} s; a request not accepted by then is refused.</p>}
        {failed && (
          <p className="inline-error" role="status">
            {failed}
          </p>
        )}
        {!showing && <button onClick={() => setFailed(null)}>Close</button>}
      </div>
    </div>
  );
}
