// The update notice, and the server check while the vault is open.
import { useCallback, useEffect, useRef, useState } from "react";
import { appProcess, updater } from "../ipc/builtins";
import { call } from "../ipc/commands";
import { errorText } from "../lib/rules";
import { ServerCheck, updateText } from "../lib/serverCheck";
import type { PendingShare } from "../lib/sharing";
import { useVault } from "./vault";

interface Offer {
  rid: number;
  version: string;
  currentVersion: string;
}

let dismissed = false; // until the next start

export function UpdateNotice() {
  const { saveBeforeEnd } = useVault();
  const [offer, setOffer] = useState<Offer | null>(null);
  const [stage, setStage] = useState<"offer" | "downloading" | "ready" | "failed">("offer");
  const [err, setErr] = useState("");
  useEffect(() => {
    if (dismissed) return;
    updater.check<Offer | null>().then(
      (o) => o && setOffer(o),
      (e) => console.warn("update check:", errorText(e)),
    );
  }, []);
  if (!offer || dismissed) return null;
  const install = async () => {
    setStage("downloading");
    try {
      await updater.downloadAndInstall(offer.rid);
      setStage("ready");
      await saveBeforeEnd();
      await appProcess.restart();
    } catch (e) {
      setErr(errorText(e));
      setStage("failed");
    }
  };
  return (
    <div className="notice row update" role="status">
      {stage === "offer" && (
        <>
          <span className="grow">{updateText(offer.version, offer.currentVersion)}</span>
          <button className="primary" onClick={() => void install()}>Install &amp; Restart</button>
          <button
            onClick={() => {
              dismissed = true;
              setOffer(null);
            }}
          >
            Dismiss
          </button>
        </>
      )}
      {stage === "downloading" && (
        <>
          <span>Downloading update...</span>
          <progress className="grow" />
        </>
      )}
      {stage === "ready" && <span>Update ready. Restarting...</span>}
      {stage === "failed" && <span className="error">{err}</span>}
    </div>
  );
}

// The pending shares of the last reply, and a check on demand (which returns at once while one runs).
export function useServerCheck(enabled: boolean, notify: (text: string, ms?: number) => void) {
  const [shares, setShares] = useState<PendingShare[]>([]);
  const current = useRef<ServerCheck | null>(null);
  useEffect(() => {
    if (!enabled) return;
    const sc = new ServerCheck((cmd) => call(cmd, {}), notify);
    sc.onChange = () => setShares(sc.shares as PendingShare[]);
    current.current = sc;
    sc.start();
    return () => {
      sc.stop();
      sc.onChange = () => {};
      current.current = null;
    };
  }, [enabled, notify]);
  const checkNow = useCallback(() => void current.current?.check(), []);
  return { enabled, shares, checkNow };
}
