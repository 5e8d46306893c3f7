// Hosted sync for the open vault: set up (linking the account when it has to), its state in
// words, Sync, the merge notices, the devices, replacing the account's copy and turning sync off.
import { useCallback, useEffect, useState } from "react";
import { commands } from "../../ipc/commands";
import { errorText } from "../../lib/rules";
import { SERVER_URL } from "../../lib/service";
import { bytesText, mergeNoticeText, pausedText, usedShare, type PullReply } from "../../lib/syncing";
import { Confirm } from "../Confirm";
import { EmailRegistration } from "../share/EmailRegistration";
import { Switch } from "./common";
import { AccountLink, CodeDigits } from "../sync/AccountLink";
import { Devices, type Device } from "../sync/Devices";
import { GitScheduler } from "../sync/GitScheduler";
import { MergeNotices } from "../sync/MergeNotices";
import { useIdentityProgress } from "../sync/useProgress";
import { identityDismissed, VaultIdentityDialog } from "../sync/VaultIdentity";
import { textOrLocalTime } from "../../lib/display";
import { useVault } from "../vault";
import "../sync/sync.css";

interface Status {
  configured: boolean;
  engine_active: boolean;
  vault_mismatch?: { local: string; remote: string } | null;
  backend?: string;
  group_id?: string;
  device_id?: string;
  last_synced_version?: number;
  server_url?: string;
  merge_notices_pending?: number;
}
interface OtpRequired {
  status: "otp_required";
  pending_device_id: string;
  email_hint: string;
  device_id: string;
  backend: string;
  server_url: string;
}

const NO_TOKEN = "account_token not set in config";

export function AccountSync({ notify, onPagesChanged, onOpenPage, onOpenShares }: { notify(text: string, ms?: number): void; onPagesChanged(): void; onOpenPage(path: string): void; onOpenShares(): void }) {
  const [status, setStatus] = useState<Status | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [n, setN] = useState(0);
  const refresh = useCallback(() => setN((x) => x + 1), []);
  useEffect(() => {
    commands.sync_v2_status<Status>().then(
      (s) => (setStatus(s), setFailure(null)),
      (e) => setFailure(errorText(e)),
    );
  }, [n]);
  return (
    <>
      {failure && (
        <p className="inline-error" role="alert">
          {failure}
        </p>
      )}
      {status && !status.configured && <SyncSetup onDone={refresh} />}
      {status?.configured && <SyncOn status={status} refreshN={n} refresh={refresh} notify={notify} onPagesChanged={onPagesChanged} onOpenPage={onOpenPage} />}
      <Account onOpenShares={onOpenShares} />
      <GitScheduler />
    </>
  );
}

// Sync off: the backend chosen, then set up; the account linked first when the vault has no
// account yet, and the service's confirmation code asked for when it wants one.
function SyncSetup({ onDone }: { onDone(): void }) {
  const v = useVault();
  const [backend, setBackend] = useState<"hosted" | "gdrive">("hosted");
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [needLink, setNeedLink] = useState(false);
  const [otp, setOtp] = useState<OtpRequired | null>(null);
  const [code, setCode] = useState("");
  // The device the account link registered: sync goes on under its id, so the account lists it once.
  const [linked, setLinked] = useState<string | null>(null);

  const setup = async (device = linked) => {
    setBusy(true);
    setFailure(null);
    try {
      if (backend === "gdrive") {
        await commands.sync_v2_gdrive_auth();
        return;
      }
      const r = await commands.sync_v2_setup<{ status: string } & Partial<OtpRequired>>({ backend: "hosted", serverUrl: SERVER_URL, deviceId: device });
      if (r.status === "otp_required") setOtp(r as OtpRequired);
      else onDone();
    } catch (e) {
      const text = errorText(e);
      if (text === NO_TOKEN) setNeedLink(true);
      else setFailure(text);
    } finally {
      setBusy(false);
    }
  };
  const verify = async () => {
    if (!otp) return;
    setBusy(true);
    setFailure(null);
    try {
      await commands.sync_v2_verify({ pendingDeviceId: otp.pending_device_id, code, deviceId: otp.device_id, backend: otp.backend, serverUrl: otp.server_url });
      onDone();
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="sync-card" aria-label="Sync setup">
      <h3>Sync</h3>
      <p data-testid="sync-state">Sync is not configured for this vault.</p>
      {needLink ? (
        <>
          <p>Link this device to your account first: the account keeps the sealed copy that your other devices sync with.</p>
          <AccountLink
            submitWords="Link and set up sync"
            onLinked={async (account, email) => {
              if (typeof account.account_token !== "string") throw "The account sent no token for this device.";
              await commands.set_vault_config({ config: { ...(v.config ?? {}), user_email: email, account_token: account.account_token } });
              await v.saveConfig({ user_email: email });
              setNeedLink(false);
              const device = typeof account.device_id === "string" ? account.device_id : null;
              setLinked(device);
              await setup(device);
            }}
          />
        </>
      ) : otp ? (
        <form
          className="stack"
          onSubmit={(e) => {
            e.preventDefault();
            if (code.length === 6) void verify();
          }}
        >
          <p>The account sent a code to {otp.email_hint} to confirm this device.</p>
          <CodeDigits onChange={setCode} />
          <button type="submit" className="primary" disabled={busy || code.length !== 6}>
            {busy ? "Checking…" : "Confirm this device"}
          </button>
        </form>
      ) : (
        <>
          <fieldset aria-label="Where the vault syncs">
            <label className="check">
              <input type="radio" name="backend" checked={backend === "hosted"} onChange={() => setBackend("hosted")} /> Nuvrel account: a sealed copy only your devices can open
            </label>
            <label className="check">
              <input type="radio" name="backend" checked={backend === "gdrive"} onChange={() => setBackend("gdrive")} /> Google Drive
            </label>
          </fieldset>
          <button className="primary" disabled={busy} onClick={() => void setup()}>
            {busy ? "Setting up…" : "Set up sync"}
          </button>
        </>
      )}
      {failure && (
        <p className="inline-error" role="alert">
          {failure}
        </p>
      )}
    </section>
  );
}

// Sync on: what it stands at, the account's storage, Sync and the rarer acts.
function SyncOn({ status, refreshN, refresh, notify, onPagesChanged, onOpenPage }: { status: Status; refreshN: number; refresh(): void; notify(text: string, ms?: number): void; onPagesChanged(): void; onOpenPage(path: string): void }) {
  const [busy, setBusy] = useState<null | "sync" | "force">(null);
  const [said, setSaid] = useState<{ text: string; error: boolean } | null>(null);
  const [usage, setUsage] = useState<{ used_bytes: number; quota_bytes: number } | null>(null);
  const [me, setMe] = useState<Device | null>(null);
  const [asking, setAsking] = useState<null | "force" | "disable">(null);
  const [identity, setIdentity] = useState(false);
  const progress = useIdentityProgress();
  const thisDevice = status.device_id ?? "";

  useEffect(() => {
    commands.sync_v2_usage<{ used_bytes: number; quota_bytes: number }>().then(setUsage, () => setUsage(null));
  }, [refreshN]);
  useEffect(() => {
    if (status.vault_mismatch && !identityDismissed(status.vault_mismatch)) setIdentity(true);
  }, [status.vault_mismatch?.local, status.vault_mismatch?.remote]); // eslint-disable-line react-hooks/exhaustive-deps

  // Pull, tell what the merge decided, stop on a refused apply, else push; then everything shown
  // is read again.
  const sync = async () => {
    setBusy("sync");
    setSaid(null);
    let reload = false;
    try {
      const pulled = await commands.sync_v2_pull<PullReply>();
      reload = pulled.versions_applied.length > 0;
      const notice = mergeNoticeText(pulled.resolved);
      if (notice) notify(notice, 12000);
      if (pulled.conflicts.length) return setSaid({ text: pausedText(pulled.conflicts), error: true });
      await commands.sync_v2_push();
      reload = true;
      setSaid({ text: "Synced.", error: false });
    } catch (e) {
      setSaid({ text: errorText(e), error: true });
    } finally {
      setBusy(null);
      refresh();
      if (reload) onPagesChanged();
    }
  };
  const forcePush = async () => {
    setAsking(null);
    setBusy("force");
    setSaid(null);
    try {
      const r = await progress.during(() => commands.sync_v2_force_push<{ version: number; bytes_uploaded: number }>());
      setSaid({ text: `The account's copy is now this vault, as version ${r.version} (${bytesText(r.bytes_uploaded)} sent).`, error: false });
    } catch (e) {
      setSaid({ text: errorText(e), error: true });
    } finally {
      setBusy(null);
      refresh();
    }
  };
  // A refusal stays under the question, in the command's words.
  const disable = async () => {
    await commands.sync_v2_disable();
    setAsking(null);
    refresh();
  };

  const share = usage ? usedShare(usage.used_bytes, usage.quota_bytes) : null;
  const pending = status.merge_notices_pending ?? 0;
  return (
    <>
      <section className="sync-card" aria-label="Sync status">
        <h3>Sync</h3>
        <p data-testid="sync-state">
          Sync is on{status.backend === "hosted" ? " with your Nuvrel account" : ` (${status.backend})`}
          {status.engine_active ? "; it runs in the background." : "; it is not running in the background now. Sync now starts it."}
        </p>
        <dl className="data">
          <div className="row">
            <dt>This device</dt>
            <dd>
              {me?.name ? `${me.name} ` : ""}
              <code>{thisDevice.slice(0, 8)}</code>
            </dd>
          </div>
          <div className="row">
            <dt>Last synced</dt>
            <dd data-testid="sync-version">
              version {status.last_synced_version ?? 0}
              {me?.last_seen ? `, seen by the account ${textOrLocalTime(me.last_seen)}` : ""}
            </dd>
          </div>
          <div className="row">
            <dt>Merge notices</dt>
            <dd>{pending === 0 ? "none waiting" : `${pending} waiting`}</dd>
          </div>
        </dl>
        {status.vault_mismatch && (
          <p className="inline-error">
            This vault is not the account's vault. <button className="link" onClick={() => setIdentity(true)}>What now?</button>
          </p>
        )}
        {usage && (
          <div className="usage" aria-label="Storage used">
            <progress max={1} value={share ?? 0} />
            <small>
              {bytesText(usage.used_bytes)} used{usage.quota_bytes > 0 ? ` of ${bytesText(usage.quota_bytes)}` : ""}
            </small>
          </div>
        )}
        <div className="row tools">
          <button className="primary" disabled={busy !== null} onClick={() => void sync()}>
            {busy === "sync" ? "Syncing…" : "Sync now"}
          </button>
          <button disabled={busy !== null} onClick={() => setAsking("force")}>
            Replace the account's copy…
          </button>
          <button disabled={busy !== null} onClick={() => setAsking("disable")}>
            Turn sync off…
          </button>
        </div>
        {asking === "force" && (
          <Confirm label="Replace the account's copy?" yes="Replace the account's copy" onYes={forcePush} onNo={() => setAsking(null)}>
            <p>The account's copy is cleared and a fresh copy of this vault is sent in its place. Your other devices then receive this vault's pages; what they synced that this device has not pulled is no longer in the account's copy.</p>
          </Confirm>
        )}
        {asking === "disable" && (
          <Confirm label="Turn sync off on this device?" yes="Turn sync off" onYes={disable} onNo={() => setAsking(null)}>
            <p>This device stops syncing. The account keeps its copy, the device stays in the account's list, and nothing in this vault is deleted. You can set sync up again later.</p>
          </Confirm>
        )}
        {progress.stages.length > 0 && (
          <ol className="stages" aria-label="Progress">
            {progress.stages.map((s, i) => (
              <li key={i}>{s}</li>
            ))}
          </ol>
        )}
        {said && (
          <p className={said.error ? "inline-error" : "muted"} role={said.error ? "alert" : "status"}>
            {said.text}
          </p>
        )}
      </section>
      <MergeNotices refresh={refreshN} onOpenPage={onOpenPage} onDismissed={refresh} />
      <Devices thisDevice={thisDevice} refresh={refreshN} onLoaded={(d) => setMe(d.find((x) => x.device_id === thisDevice) ?? null)} />
      {identity && status.vault_mismatch && <VaultIdentityDialog mismatch={status.vault_mismatch} onClose={() => setIdentity(false)} onAdopted={refresh} />}
    </>
  );
}

// The account this vault is linked to, and what the sharing service knows of this vault: the
// e-mail shares are sent to, and whether the window looks for them.
function Account({ onOpenShares }: { onOpenShares(): void }) {
  const v = useVault();
  const email = typeof v.config?.user_email === "string" ? v.config.user_email : null;
  return (
    <section className="sync-card" aria-label="Account">
      <h3>Account</h3>
      <p>{email ? `This vault is linked to the account ${email}.` : "This vault is not linked to an account yet; setting up sync links it."}</p>
      <h3>Shares</h3>
      <Switch
        label="Look for shares sent to me (every 10 minutes)"
        checked={v.config?.server_enabled === true}
        onChange={(on) =>
          v.saveConfig({ server_enabled: on }).then(
            () => true,
            () => false,
          )
        }
      />
      <EmailRegistration />
      <button onClick={onOpenShares}>Open a share…</button>
    </section>
  );
}
