// The open-vault record and the operations that open, lock and unlock the interface.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { commands } from "../ipc/commands";
import { mainWindow } from "../ipc/builtins";
import { afterEarlyPages, askPagesEarly } from "./pageLoad";
import { errorText, rectVisible, windowPlacement } from "../lib/rules";
import { ACTIVITY_EVENTS, activityReporter, unlockErrorText } from "../lib/locking";
import { removeAllDrafts, storeVaultDir } from "../lib/storage";

export type VaultConfig = Record<string, any>;
export type LockReason = "manual" | "auto" | "key" | null;

export interface VaultRecord {
  isUnlocked: boolean;
  isUILocked: boolean;
  vaultDir: string;
  config: VaultConfig | null;
  recoveryKey: string | null;
  error: string | null;
  loading: boolean;
  hasUnlockedWithPassword: boolean;
  lockReason: LockReason;
}

// The open page's part in a lock: its unsaved text saved, and what is still unsaved after that.
export interface LockGuard {
  save(): Promise<void>;
  unsaved(): Omit<HeldText, "vaultDir"> | null;
}
// Typed text a lock could not save, held in memory until the same vault is open again, with the
// page as the editor had it and the version of its file the text starts from (never saved over
// a newer one).
export interface HeldText {
  vaultDir: string;
  path: string;
  text: string;
  base: string | null;
  page: unknown;
}

interface VaultApi extends VaultRecord {
  setError(e: string | null): void;
  setVaultDir(d: string): void;
  unlock(password: string): Promise<void>;
  unlockBiometric(): Promise<boolean>;
  create(password: string): Promise<void>;
  recover(recoveryKey: string, newPassword: string): Promise<void>;
  openRestored(): Promise<void>;
  lock(reason: "manual" | "auto"): Promise<void>;
  keyLocked(): Promise<void>;
  setLockGuard(g: LockGuard | null): void;
  // A close or quit is saving the open page before the window goes.
  closing: boolean;
  // Before the process ends: the open page saved, what it could not save kept for the next unlock.
  saveBeforeEnd(): Promise<void>;
  takeHeldText(): HeldText | null;
  saveConfig(patch: VaultConfig): Promise<void>;
  // Takes the record as stored, after a command that wrote it itself.
  reloadConfig(): Promise<VaultConfig>;
  forgetRecoveryKey(): void;
}

const Ctx = createContext<VaultApi | null>(null);
export const useVault = () => useContext(Ctx)!;

const initial: VaultRecord = {
  isUnlocked: false,
  isUILocked: false,
  vaultDir: "",
  config: null,
  recoveryKey: null,
  error: null,
  loading: false,
  hasUnlockedWithPassword: false,
  lockReason: null,
};

// How long a close waits for the open page to save, then for what is still unsaved to be kept
// (off the command thread, so a save stuck there does not hold it); the window itself gives up
// on the page after 10 s.
export const CLOSE_SAVE_WAIT_MS = 5000;
export const CLOSE_KEEP_WAIT_MS = 3000;

function within(work: Promise<unknown>, ms: number): Promise<unknown> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise((resolve) => (timer = setTimeout(resolve, ms)));
  return Promise.race([work, late]).finally(() => clearTimeout(timer));
}

// Keeps the window's place in the settings when they are at hand, then lets the window go either way.
async function saveAndDestroy(record: VaultRecord): Promise<void> {
  if (record.isUnlocked && record.config) {
    try {
      const [maximized, inner, outer, scale] = await Promise.all([
        mainWindow.isMaximized(),
        mainWindow.innerSize(),
        mainWindow.outerPosition(),
        mainWindow.scaleFactor(),
      ]);
      const config = { ...record.config, ...windowPlacement(maximized, inner, outer, scale) };
      await commands.set_vault_config({ config });
    } catch (e) {
      console.warn("saving the window placement:", errorText(e));
    }
  }
  await mainWindow.destroy();
}

// The hosted sync engine is built on first use and retired by a lock; every unlock asks for it
// again, so that sync goes on in the background without a visit to its panel.
function resumeSync(): void {
  commands.sync_v2_status().catch((e) => console.warn("sync_v2_status:", errorText(e)));
}

async function placeWindow(config: VaultConfig): Promise<void> {
  try {
    if (config.window_maximized === true) return void (await mainWindow.maximize());
    const { window_width: w, window_height: h, window_x: x, window_y: y } = config;
    if ([w, h, x, y].every((v) => typeof v === "number")) {
      const monitors = await mainWindow.availableMonitors();
      if (rectVisible({ x, y, width: w, height: h }, monitors)) {
        await mainWindow.setSize(w, h);
        await mainWindow.setPosition(x, y);
        return;
      }
    }
    await mainWindow.maximize();
  } catch (e) {
    console.warn("window placement:", errorText(e));
    mainWindow.maximize().catch(() => {});
  }
}

export function VaultProvider({ children, onOpened }: { children: ReactNode; onOpened?: (c: VaultConfig) => void }) {
  const [rec, setRec] = useState<VaultRecord>(initial);
  const [closing, setClosing] = useState(false);
  const recRef = useRef(rec);
  recRef.current = rec;
  const placed = useRef(false);
  // Saves run one after another, each over the settings the last one wrote, so a quick second
  // change never writes back what the first had just replaced.
  const savedConfig = useRef<VaultConfig | null>(null);
  const saving = useRef<Promise<void>>(Promise.resolve());
  const patch = useCallback((p: Partial<VaultRecord>) => setRec((r) => ({ ...r, ...p })), []);
  const guard = useRef<LockGuard | null>(null);
  const held = useRef<HeldText | null>(null);
  // From the moment a lock begins, the user's acts no longer count as use of the open vault.
  const locking = useRef(false);

  // Nothing typed is lost to a lock: the page saves, or what it could not save is held.
  const keepTyped = useCallback(async () => {
    const g = guard.current;
    if (!g) return;
    try {
      await g.save();
    } catch (e) {
      console.warn("saving before the lock:", errorText(e));
    }
    const left = g.unsaved();
    if (left) held.current = { vaultDir: recRef.current.vaultDir, ...left };
  }, []);

  // Held text outlives the window only sealed by the back end, for the vault's next unlock in
  // any run (the key may be gone already: the seal needs none). The open page's text counts
  // while its save has not landed, also when the close stopped waiting for it.
  const keepHeld = useCallback(async () => {
    const left = guard.current?.unsaved();
    const h = left ? { vaultDir: recRef.current.vaultDir, ...left } : held.current;
    if (!h || h.vaultDir !== recRef.current.vaultDir) return;
    const { vaultDir: _, ...kept } = h;
    try {
      await commands.keep_unsaved_text({ text: JSON.stringify(kept) });
    } catch (e) {
      console.warn("keeping the unsaved text:", errorText(e));
    }
  }, []);
  // What an earlier run kept comes back as text a lock held, unless this run holds some already.
  const takeKept = useCallback(async () => {
    try {
      const kept = await commands.take_unsaved_text<string | null>();
      if (kept !== null && !held.current) held.current = { vaultDir: recRef.current.vaultDir, ...JSON.parse(kept) };
    } catch (e) {
      console.warn("take_unsaved_text:", errorText(e));
    }
  }, []);

  const open = rec.isUnlocked && !rec.isUILocked;
  useEffect(() => {
    if (!open) return;
    locking.current = false;
    const report = activityReporter(() => {
      if (!locking.current) commands.touch_activity().catch((e) => console.warn("touch_activity:", errorText(e)));
    });
    ACTIVITY_EVENTS.forEach((name) => window.addEventListener(name, report, { capture: true, passive: true }));
    return () => ACTIVITY_EVENTS.forEach((name) => window.removeEventListener(name, report, { capture: true }));
  }, [open]);

  const saveBeforeEnd = useCallback(async () => {
    await within(keepTyped(), CLOSE_SAVE_WAIT_MS);
    await within(keepHeld(), CLOSE_KEEP_WAIT_MS);
  }, [keepTyped, keepHeld]);

  // Every end of the window (its close, the tray's Quit, the process told to end) comes here:
  // the open page saves first, as before a lock, for a bounded time.
  useEffect(() => {
    let ending = false;
    const off = mainWindow.onCloseRequested(() => {
      if (ending) return;
      ending = true;
      setClosing(true);
      (async () => {
        await saveBeforeEnd();
        await saveAndDestroy(recRef.current);
      })().catch((e) => {
        console.warn("closing the window:", errorText(e));
        ending = false;
        setClosing(false);
      });
    });
    return () => void off.then((f) => f());
  }, [saveBeforeEnd]);

  const afterOpen = useCallback(
    async (how: "password" | "created" | "restored", recoveryKey: string | null) => {
      askPagesEarly();
      const config = await commands.get_vault_config<VaultConfig>();
      if (typeof config.ui_scale === "number") document.documentElement.style.zoom = String(config.ui_scale);
      onOpened?.(config);
      if (how === "password") {
        // Nothing of it is the list's: it waits for the list, whose time it would take.
        afterEarlyPages(() => commands.post_unlock_init().catch((e) => console.warn("post_unlock_init:", errorText(e))));
        resumeSync();
      }
      if (!placed.current) {
        placed.current = true;
        void placeWindow(config);
      }
      await takeKept();
      savedConfig.current = config;
      patch({
        isUnlocked: true,
        isUILocked: false,
        config,
        recoveryKey,
        lockReason: null,
        error: null,
        hasUnlockedWithPassword: recRef.current.hasUnlockedWithPassword || how === "password",
      });
    },
    [onOpened, patch, takeKept],
  );

  const run = useCallback(
    async (op: () => Promise<void>, failure: (e: unknown) => string = errorText) => {
      patch({ loading: true, error: null });
      try {
        await op();
      } catch (e) {
        patch({ error: failure(e) });
      } finally {
        storeVaultDir(recRef.current.vaultDir);
        patch({ loading: false });
      }
    },
    [patch],
  );

  const api = useMemo<VaultApi>(
    () => ({
      ...rec,
      closing,
      saveBeforeEnd,
      setError: (error) => patch({ error }),
      setVaultDir: (vaultDir) => patch({ vaultDir }),
      unlock: (password) =>
        run(async () => {
          const r = recRef.current;
          if (r.isUnlocked && r.isUILocked) {
            await commands.verify_password({ password });
            await commands.touch_activity();
            resumeSync();
            patch({ isUILocked: false, lockReason: null, error: null, hasUnlockedWithPassword: true });
            return;
          }
          await commands.unlock_vault({ password, vaultDir: r.vaultDir });
          await afterOpen("password", null);
        }, unlockErrorText),
      // Answers whether it opened, so the gate can count a failure.
      unlockBiometric: async () => {
        let opened = false;
        await run(async () => {
          const r = recRef.current;
          if (r.isUnlocked && r.isUILocked) {
            await commands.biometric_verify();
            await commands.touch_activity();
            resumeSync();
            patch({ isUILocked: false, lockReason: null, error: null });
          } else {
            await commands.biometric_unlock({ vaultDir: r.vaultDir });
            await afterOpen("password", null);
          }
          opened = true;
        });
        return opened;
      },
      create: (password) =>
        run(async () => {
          const reply = await commands.create_vault<{ recovery_key?: string }>({ password, vaultDir: recRef.current.vaultDir });
          await afterOpen("created", reply?.recovery_key ?? null);
        }),
      recover: (recoveryKey, newPassword) =>
        run(async () => {
          const reply = await commands.recover_with_key<{ recovery_key?: string } | string | null>({
            recoveryKey,
            newPassword,
            vaultDir: recRef.current.vaultDir,
          });
          const key = typeof reply === "string" ? reply : (reply?.recovery_key ?? null);
          await afterOpen("created", key);
        }),
      openRestored: () => afterOpen("restored", null),
      lock: async (reason) => {
        if (locking.current) return;
        locking.current = true;
        await keepTyped();
        try {
          await commands.lock_vault();
        } catch (e) {
          console.warn("lock_vault:", errorText(e));
        }
        removeAllDrafts();
        // A key lock that came meanwhile stands: the full gate, not the lock screen.
        setRec((r) => (r.lockReason === "key" ? r : { ...r, isUILocked: true, lockReason: reason, error: null }));
      },
      // The keys are already gone, so the page's save fails and its text is held instead.
      keyLocked: async () => {
        locking.current = true;
        await keepTyped();
        removeAllDrafts();
        patch({ isUnlocked: false, isUILocked: false, lockReason: "key" });
      },
      setLockGuard: (g) => {
        guard.current = g;
      },
      takeHeldText: () => {
        const h = held.current;
        if (!h || h.vaultDir !== recRef.current.vaultDir) return null;
        held.current = null;
        return h;
      },
      saveConfig: (p) => {
        const run = saving.current.then(async () => {
          const config = { ...(savedConfig.current ?? recRef.current.config), ...p };
          await commands.set_vault_config({ config });
          savedConfig.current = config;
          patch({ config });
        });
        saving.current = run.catch(() => undefined);
        return run;
      },
      reloadConfig: () => {
        const run = saving.current.then(async () => {
          const config = await commands.get_vault_config<VaultConfig>();
          savedConfig.current = config;
          patch({ config });
          return config;
        });
        saving.current = run.then(
          () => undefined,
          () => undefined,
        );
        return run;
      },
      forgetRecoveryKey: () => patch({ recoveryKey: null }),
    }),
    [rec, closing, saveBeforeEnd, run, patch, afterOpen, keepTyped],
  );
  return <Ctx.Provider value={api}>{children}</Ctx.Provider>;
}
