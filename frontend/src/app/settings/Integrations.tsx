// The local API and its clients, the browser extension's pairing, the access log, standing
// approvals, the SSH agent and AI tools.
import { useEffect, useState } from "react";
import { call, commands, type CommandArgs, type CommandName } from "../../ipc/commands";
import { errorText } from "../../lib/rules";
import { CLIENT_SCOPES, wordsOf } from "../../lib/display";
import { DataView } from "../DataView";
import { CommandView, Switch, type SectionProps } from "./common";
import { AccessLog, Pairing } from "./Pairing";

// Clients also register from outside the window (the command line, a paired extension): the
// list is read again while the section is shown, and when the window comes back to the front.
const CLIENTS_REREAD_MS = 10_000;

interface Client {
  id: string;
  name: string;
  scope: string;
}

export function Integrations({ onError, config, save }: SectionProps) {
  const [n, setN] = useState(0);
  // Read again without blanking what is shown, so a reread never moves the section.
  const [reread, setReread] = useState(0);
  const [clients, setClients] = useState<{ list?: Client[]; failed?: string }>({});
  useEffect(() => {
    let live = true;
    commands.list_api_clients<Client[]>().then(
      (list) => live && setClients({ list }),
      (e) => live && setClients({ failed: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [n, reread]);
  useEffect(() => {
    const again = () => document.visibilityState === "visible" && setReread((x) => x + 1);
    const t = setInterval(again, CLIENTS_REREAD_MS);
    window.addEventListener("focus", again);
    document.addEventListener("visibilitychange", again);
    return () => {
      clearInterval(t);
      window.removeEventListener("focus", again);
      document.removeEventListener("visibilitychange", again);
    };
  }, []);
  const [name, setName] = useState("");
  const [scope, setScope] = useState("notes");
  const [made, setMade] = useState<unknown>(null);
  const act = <N extends CommandName>(cmd: N, args: CommandArgs[N]) =>
    call(cmd, args).then(
      (r) => {
        setN((x) => x + 1);
        return r;
      },
      (e) => {
        onError(e);
        return undefined;
      },
    );
  return (
    <>
      <h3>Local API</h3>
      <CommandView
        cmd="local_api_status"
        refresh={n}
        render={(s: any) => <p>{s?.running ? `Running on 127.0.0.1, port ${s.port}.` : `Stopped. It listens on port ${config.local_api_port ?? 9315} when started.`}</p>}
      />
      <div className="row tools">
        <button onClick={() => void act("start_local_api", {})}>Start local API</button>
        <button onClick={() => void act("stop_local_api", {})}>Stop local API</button>
        <Switch label="Start with Nuvrel" name="Start the local API with Nuvrel" checked={config.local_api_enabled === true} onChange={(on) => save({ local_api_enabled: on })} />
      </div>
      <h3>API clients</h3>
      {clients.failed ? (
        <p className="inline-error" role="status">
          {clients.failed}
        </p>
      ) : clients.list?.length ? (
        <ul aria-label="API clients">
          {clients.list.map((cl) => (
            <li key={cl.id} className="row">
              <span className="grow">
                {cl.name} <small className="muted">{wordsOf(CLIENT_SCOPES, String(cl.scope))}</small>
              </span>
              <button onClick={() => void act("revoke_api_client", { id: cl.id })}>Revoke</button>
            </li>
          ))}
        </ul>
      ) : (
        clients.list && <p className="muted">No API clients.</p>
      )}
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          if (name.trim()) void act("create_api_client", { name: name.trim(), scope, namespaces: [] }).then((r) => r !== undefined && (setMade(r), setName("")));
        }}
      >
        <input aria-label="Client name" placeholder="Client name" value={name} onChange={(e) => setName(e.target.value)} />
        <select aria-label="Client scope" value={scope} onChange={(e) => setScope(e.target.value)}>
          {CLIENT_SCOPES.map(([value, words]) => (
            <option key={value} value={value}>
              {words}
            </option>
          ))}
        </select>
        <button type="submit" disabled={!name.trim()}>Add client</button>
      </form>
      {made !== null && (
        <div className="notice">
          <p>Shown once: keep the client's token now.</p>
          <DataView value={made} />
          <button onClick={() => setMade(null)}>Done</button>
        </div>
      )}
      <Pairing port={Number(config.local_api_port ?? 9315)} onClientsChanged={() => setReread((x) => x + 1)} />
      <h3>Access log</h3>
      <AccessLog clients={clients.list ?? []} refresh={n + reread} />
      <h3>Approval grants</h3>
      <CommandView
        cmd="list_approval_grants"
        refresh={n}
        render={(list: any[]) =>
          list?.length ? (
            <ul>
              {list.map((g, i) => (
                <li key={i} className="row">
                  <span className="grow">
                    {g.client_name ?? g.clientId ?? g.client_id} → {g.target}
                  </span>
                  <button onClick={() => void act("revoke_approval_grant", { clientId: g.client_id ?? g.clientId, target: g.target })}>Revoke</button>
                </li>
              ))}
            </ul>
          ) : (
            <p className="muted">No standing approvals.</p>
          )
        }
      />
      <h3>SSH agent</h3>
      <CommandView
        cmd="ssh_agent_status"
        refresh={n}
        render={(s: any) => <p>{s?.running ? `Running at ${s.socket}.` : "Stopped."}</p>}
      />
      <div className="row tools">
        <button onClick={() => void act("start_ssh_agent", {})}>Start SSH agent</button>
        <button onClick={() => void act("stop_ssh_agent", {})}>Stop SSH agent</button>
        <Switch label="Start with Nuvrel" name="Start the SSH agent with Nuvrel" checked={config.ssh_agent_enabled === true} onChange={(on) => save({ ssh_agent_enabled: on })} />
      </div>
      <h3>AI tools</h3>
      <div className="row">
        <button onClick={() => void act("connect_ai_tool", { scope: "notes" }).then((r) => r !== undefined && setMade(r))}>Connect an AI tool (notes)</button>
        <button onClick={() => void act("connect_ai_tool", { scope: "secrets" }).then((r) => r !== undefined && setMade(r))}>Connect an AI tool (secrets)</button>
      </div>
    </>
  );
}
