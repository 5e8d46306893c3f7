// The browser extension's pairing window: opened for a scope, it shows what to enter in the
// extension and the time left, and can be closed early. Beside it, the local API's access log.
import { useCallback, useEffect, useRef, useState } from "react";
import { commands } from "../../ipc/commands";
import { CLIENT_SCOPES, wordsOf } from "../../lib/display";
import { errorText } from "../../lib/rules";
import { DataView } from "../DataView";

interface PairingStatus {
  armed: boolean;
  secondsLeft: number;
}

const PAIRING_SECONDS = 120;
const clock = (s: number) => `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;

export function Pairing({ port, onClientsChanged }: { port: number; onClientsChanged(): void }) {
  const [scope, setScope] = useState("secrets");
  const [status, setStatus] = useState<PairingStatus | null>(null);
  const [api, setApi] = useState<{ running: boolean; port?: number } | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [ended, setEnded] = useState(false);
  // The scope of a window opened here; one found open (opened before) is shown without it.
  const [opened, setOpened] = useState<string | null>(null);
  const wasArmed = useRef(false);
  const read = useCallback(
    () =>
      commands.extension_pairing_status<PairingStatus>().then(
        (s) => {
          setStatus(s);
          // A closed window may have handed a token to the extension: its client is new.
          if (wasArmed.current && !s.armed) {
            setEnded(true);
            onClientsChanged();
          }
          wasArmed.current = s.armed;
        },
        (e) => setFailed(errorText(e)),
      ),
    [onClientsChanged],
  );
  const readApi = () => commands.local_api_status<{ running: boolean; port?: number }>().then(setApi, () => setApi(null));
  useEffect(() => {
    void read();
    void readApi();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (!status?.armed) return;
    const t = setInterval(() => void read(), 1000);
    return () => clearInterval(t);
  }, [status?.armed, read]);
  const begin = () => {
    setFailed(null);
    setEnded(false);
    commands.begin_extension_pairing({ scope }).then(
      () => (setOpened(scope), void read(), void readApi()),
      (e) => setFailed(errorText(e)),
    );
  };
  const cancel = () => {
    setFailed(null);
    commands.cancel_extension_pairing().then(
      () => void read(),
      (e) => setFailed(errorText(e)),
    );
  };
  const shownPort = api?.running && api.port ? api.port : port;
  return (
    <section className="pairing" aria-label="Pair the browser extension">
      <h3>Browser extension</h3>
      {status?.armed ? (
        <div className="notice" role="status" aria-label="Pairing open">
          <p>
            {opened ? `Pairing is open for ${wordsOf(CLIENT_SCOPES, opened)}.` : "Pairing is open."} Click Pair in the browser extension now, then accept its request here: it gets its token once you do. The extension reaches Nuvrel on port
          </p>
          <p className="pairing-code" data-testid="pairing-code">
            {shownPort}
          </p>
          <div className="row">
            <progress aria-label="Time left to pair" max={PAIRING_SECONDS} value={status.secondsLeft} />
            <span data-testid="pairing-left">{clock(status.secondsLeft)} left</span>
            <button onClick={cancel}>Cancel pairing</button>
          </div>
          {api && !api.running && <p className="inline-error">The local API is stopped, so the extension cannot reach Nuvrel: start it above.</p>}
        </div>
      ) : (
        <>
          <p className="muted">
            The extension gets its own token without copying anything: click Connect here, then Pair in the extension within {PAIRING_SECONDS / 60} minutes, and accept its request.
          </p>
          <div className="row">
            <label>
              Access
              <select aria-label="Pairing scope" value={scope} onChange={(e) => setScope(e.target.value)}>
                {CLIENT_SCOPES.map(([value, words]) => (
                  <option key={value} value={value}>
                    {words}
                  </option>
                ))}
              </select>
            </label>
            <button onClick={begin}>Connect</button>
          </div>
          {ended && <p className="muted">The pairing window is closed.</p>}
        </>
      )}
      {failed && (
        <p className="inline-error" role="status">
          {failed}
        </p>
      )}
    </section>
  );
}

interface AccessEntry {
  ts: string;
  client_id: string;
  client_name: string;
  scope: string | null;
  action: string;
  method: string;
  target: string;
  status: number;
  duration_ms: number;
}

const LOG_LIMIT = 200;

// The newest requests of the API clients, of all or of one; what is shown stays while it is read again.
export function AccessLog({ clients, refresh }: { clients: { id: string; name: string }[]; refresh: number }) {
  const [client, setClient] = useState("");
  const [log, setLog] = useState<{ entries?: AccessEntry[]; failed?: string }>({});
  useEffect(() => {
    let live = true;
    commands.read_access_log<AccessEntry[]>({ limit: LOG_LIMIT, clientId: client || null }).then(
      (entries) => live && setLog({ entries }),
      (e) => live && setLog({ failed: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [client, refresh]);
  // Clients revoked since keep their entries: they are offered by the name the log holds.
  const names = new Map(clients.map((c) => [c.id, c.name]));
  for (const e of log.entries ?? []) if (!names.has(e.client_id)) names.set(e.client_id, e.client_name);
  return (
    <div role="group" aria-label="Access log">
      <label>
        Client
        <select aria-label="Access log client" value={client} onChange={(e) => setClient(e.target.value)}>
          <option value="">All clients</option>
          {[...names].map(([id, name]) => (
            <option key={id} value={id}>
              {name}
            </option>
          ))}
        </select>
      </label>
      {log.failed ? (
        <p className="inline-error" role="status">
          {log.failed}
        </p>
      ) : (
        log.entries && (
          <DataView
            value={log.entries.map((e) => ({ time: e.ts, client: e.client_name, action: e.action, request: `${e.method} ${e.target}`, status: e.status }))}
            empty={client ? "No requests from this client." : "No requests yet."}
          />
        )
      )}
    </div>
  );
}
