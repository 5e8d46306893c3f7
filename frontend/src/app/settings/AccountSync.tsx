import { useState } from "react";
import { commands } from "../../ipc/commands";
import { CommandView, type OnError } from "./common";

// Hosted sync: its status and the pull-then-push action; the back end answers for itself.
export function AccountSync({ onError }: { onError: OnError }) {
  const [n, setN] = useState(0);
  const [busy, setBusy] = useState(false);
  const sync = async () => {
    setBusy(true);
    try {
      const pulled = await commands.sync_v2_pull<any>();
      const conflicts: string[] = pulled?.conflicts ?? [];
      if (conflicts.length) throw `Sync is paused: ${conflicts.join("; ")}`;
      await commands.sync_v2_push();
    } catch (e) {
      onError(e);
    } finally {
      setBusy(false);
      setN((x) => x + 1);
    }
  };
  return (
    <>
      <h3>Sync</h3>
      <CommandView cmd="sync_v2_status" refresh={n} />
      <button disabled={busy} onClick={() => void sync()}>
        {busy ? "Syncing..." : "Sync now"}
      </button>
      <h3>Account</h3>
      <CommandView cmd="get_email_state" />
    </>
  );
}
