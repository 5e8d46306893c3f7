// The devices of the account's sync group, this one marked; another one removed after the user
// confirms it.
import { useEffect, useState } from "react";
import { commands } from "../../ipc/commands";
import { textOrLocalTime } from "../../lib/display";
import { errorText } from "../../lib/rules";
import { Confirm } from "../Confirm";

export interface Device {
  device_id: string;
  name: string;
  platform: string;
  sync_version: number;
  last_seen: string;
}

export function Devices({ thisDevice, refresh, onLoaded }: { thisDevice: string; refresh: number; onLoaded?(d: Device[]): void }) {
  const [devices, setDevices] = useState<Device[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [removing, setRemoving] = useState<Device | null>(null);
  const load = () =>
    commands.sync_v2_devices<Device[]>().then(
      (d) => {
        setDevices(d);
        setFailure(null);
        onLoaded?.(d);
      },
      (e) => setFailure(errorText(e)),
    );
  useEffect(() => void load(), [refresh]); // eslint-disable-line react-hooks/exhaustive-deps
  // A refusal stays under the question, in the command's words.
  const remove = async (d: Device) => {
    await commands.sync_v2_remove_device({ deviceId: d.device_id });
    setRemoving(null);
    await load();
  };
  return (
    <section className="sync-card" aria-label="Devices">
      <h3>Devices</h3>
      {failure && <p className="inline-error">{failure}</p>}
      {devices && (
        <ul className="devices">
          {devices.map((d) => (
            <li key={d.device_id} className="row">
              <span className="grow">
                <strong>{d.name || d.device_id}</strong> {d.device_id === thisDevice && <span className="badge">this device</span>}
                <br />
                <small className="muted">
                  <code>{d.device_id.slice(0, 8)}</code> · {d.platform} · last seen {textOrLocalTime(d.last_seen)} · at version {d.sync_version}
                </small>
              </span>
              {d.device_id !== thisDevice && <button onClick={() => setRemoving(d)}>Remove…</button>}
              {removing?.device_id === d.device_id && (
                <Confirm label={`Remove ${d.name ? `${d.name} (${d.device_id.slice(0, 8)})` : d.device_id}?`} yes="Remove device" onYes={() => remove(d)} onNo={() => setRemoving(null)}>
                  <p>It leaves the account's sync group and can no longer sync until sync is set up on it again. Its own copy of the vault stays where it is.</p>
                </Confirm>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
