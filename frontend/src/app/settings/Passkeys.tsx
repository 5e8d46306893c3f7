// The passkeys kept in the vault, each with the site it signs in to; deleting one asks first,
// naming that site.
import { useCallback, useEffect, useState } from "react";
import { commands } from "../../ipc/commands";
import { textOrLocalTime } from "../../lib/display";
import { errorText } from "../../lib/rules";
import { Confirm } from "../Confirm";

interface Passkey {
  page_path: string;
  label: string;
  rp_id: string;
  rp_name: string;
  credential_id: string;
  user_name: string;
  user_display_name: string;
  created: string;
  last_used: string | null;
}

const site = (p: Passkey) => p.rp_name || p.rp_id;

export function Passkeys({ onOpenPage }: { onOpenPage(path: string): void }) {
  const [list, setList] = useState<Passkey[] | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [asking, setAsking] = useState<Passkey | null>(null);
  const load = useCallback(
    () =>
      commands.list_passkeys<Passkey[]>().then(
        (l) => (setList(l), setFailed(null)),
        (e) => setFailed(errorText(e)),
      ),
    [],
  );
  useEffect(() => void load(), [load]);
  if (failed) return <p className="inline-error" role="status">{failed}</p>;
  if (!list) return null;
  if (!list.length) return <p className="muted">No passkeys stored.</p>;
  return (
    <ul className="passkeys" aria-label="Passkeys">
      {list.map((p) => (
        <li key={`${p.page_path}#${p.credential_id}`}>
          <div className="row">
            <span className="grow">
              <strong>{site(p)}</strong> {p.rp_name && p.rp_name !== p.rp_id && <small className="muted">{p.rp_id}</small>}
              <br />
              <small>
                {p.user_display_name || p.user_name}
                {p.user_display_name && p.user_name && p.user_display_name !== p.user_name ? ` (${p.user_name})` : ""} · created {textOrLocalTime(p.created)}
                {p.last_used ? ` · last used ${textOrLocalTime(p.last_used)}` : " · never used"}
              </small>
            </span>
            <button onClick={() => onOpenPage(p.page_path)}>Open page</button>
            <button aria-label={`Delete the passkey for ${site(p)}`} onClick={() => setAsking(p)}>
              Delete
            </button>
          </div>
          {asking === p && (
            <Confirm
              label={`Delete the passkey for ${site(p)}?`}
              yes="Delete passkey"
              onNo={() => setAsking(null)}
              onYes={() =>
                commands.delete_passkey({ pagePath: p.page_path, credentialId: p.credential_id }).then(() => {
                  setAsking(null);
                  return load();
                })
              }
            >
              <p className="muted">You will no longer be able to sign in to {site(p)} with it{p.user_name ? ` as ${p.user_name}` : ""}. This cannot be undone.</p>
            </Confirm>
          )}
        </li>
      ))}
    </ul>
  );
}
