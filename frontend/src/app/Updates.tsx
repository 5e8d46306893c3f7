// The update notice, and the server check while the vault is open.
import { useEffect, useState } from "react";
import { invoke } from "../ipc/transport";
import { errorText } from "../lib/rules";
import { ServerCheck, updateText } from "../lib/serverCheck";

interface Offer {
  rid: number;
  version: string;
  currentVersion: string;
}

let dismissed = false; // until the next start

export function UpdateNotice() {
  const [offer, setOffer] = useState<Offer | null>(null);
  const [stage, setStage] = useState<"offer" | "downloading" | "ready" | "failed">("offer");
  const [err, setErr] = useState("");
  useEffect(() => {
    if (dismissed) return;
    invoke<Offer | null>("plugin:updater|check").then(
      (o) => o && setOffer(o),
      (e) => console.warn("update check:", errorText(e)),
    );
  }, []);
  if (!offer || dismissed) return null;
  const install = async () => {
    setStage("downloading");
    try {
      await invoke("plugin:updater|download_and_install", { rid: offer.rid });
      setStage("ready");
      await invoke("plugin:process|restart");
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

export function useServerCheck(enabled: boolean, notify: (text: string, ms?: number) => void) {
  useEffect(() => {
    if (!enabled) return;
    const sc = new ServerCheck((cmd) => invoke(cmd), notify);
    sc.start();
    return () => sc.stop();
  }, [enabled, notify]);
}
