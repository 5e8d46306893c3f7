// The stages "vault-identity-progress" reports while one command runs: listened to for that
// command only, as the stages belong to it.
import { useState } from "react";
import { listen } from "../../ipc/transport";
import { stageText } from "../../lib/syncing";

export function useIdentityProgress() {
  const [stages, setStages] = useState<string[]>([]);
  const during = async <T>(run: () => Promise<T>): Promise<T> => {
    setStages([]);
    const off = await listen<{ stage: string; bytes: number | null }>("vault-identity-progress", (e) =>
      setStages((s) => [...s, stageText(e.payload.stage, e.payload.bytes ?? null)]),
    );
    try {
      return await run();
    } finally {
      off();
    }
  };
  return { stages, during, clear: () => setStages([]) };
}
