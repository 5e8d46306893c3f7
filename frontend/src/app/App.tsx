// The application: gate or workspace, the approval dialog and the notification area.
import { Component, lazy, Suspense, useCallback, useEffect, useState, type ReactNode } from "react";
import { listen } from "../ipc/transport";
import { commands } from "../ipc/commands";
import { dialog } from "../ipc/builtins";
import { DEFAULT_THEME, errorText, isLightTheme, isTheme } from "../lib/rules";
import { storedTheme, storeTheme } from "../lib/storage";
import { copySecret } from "../lib/clipboard";
import { ApprovalDialog } from "./Approval";
import { PairingRequestDialog } from "./PairingRequest";
import { Gate } from "./gate/Gate";
import { useVault, VaultProvider, type VaultConfig } from "./vault";

// Loaded while the gate is shown, so that an unlock waits for the vault alone.
let workspaceCode: Promise<typeof import("./Workspace")> | null = null;
const loadWorkspace = () => (workspaceCode ??= import("./Workspace"));
const Workspace = lazy(() => loadWorkspace().then((m) => ({ default: m.Workspace })));

export class ErrorBoundary extends Component<{ children: ReactNode; loadFailure?: boolean }, { error: Error | null }> {
  state = { error: null as Error | null };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  render() {
    const e = this.state.error;
    if (!e) return this.props.children;
    if (this.props.loadFailure)
      return (
        <div className="crash" role="alert">
          <h2>Failed to load workspace</h2>
          <pre>{String(e)}</pre>
          <button onClick={() => location.reload()}>Reload</button>
        </div>
      );
    return (
      <div className="crash" role="alert">
        <h2>Something went wrong</h2>
        <p>Nuvrel encountered an unexpected error. Your data is safe — vault files are not affected.</p>
        <pre>{String(e.stack ?? e)}</pre>
        <button onClick={() => location.reload()}>Reload App</button>
        <button onClick={() => this.setState({ error: null })}>Try to Continue</button>
      </div>
    );
  }
}

interface Note {
  id: number;
  text: string;
}

export function App() {
  const stored = storedTheme();
  const [theme, setThemeState] = useState<string>(isTheme(stored) ? stored : DEFAULT_THEME);
  const setTheme = useCallback((t: string) => {
    setThemeState(t);
    storeTheme(t);
  }, []);
  useEffect(() => {
    document.documentElement.dataset.theme = theme;
    document.documentElement.dataset.base = isLightTheme(theme) ? "light" : "dark";
  }, [theme]);
  const onOpened = useCallback(
    (c: VaultConfig) => {
      if (!storedTheme() && isTheme(c.theme) && c.theme !== "dark") setTheme(c.theme);
    },
    [setTheme],
  );
  return (
    <VaultProvider onOpened={onOpened}>
      <Shell theme={theme} setTheme={setTheme} />
    </VaultProvider>
  );
}

function Shell({ theme, setTheme }: { theme: string; setTheme(t: string): void }) {
  const v = useVault();
  const [notes, setNotes] = useState<Note[]>([]);
  const notify = useCallback((text: string, ms = 5000) => {
    const id = Math.random();
    setNotes((n) => [...n, { id, text }]);
    setTimeout(() => setNotes((n) => n.filter((x) => x.id !== id)), ms);
  }, []);

  useEffect(() => {
    const offs = [
      listen("vault-lock-requested", () => void v.lock("manual")),
      listen("vault-auto-lock", () => void v.lock("auto")),
      listen("vault-key-locked", () => v.keyLocked()),
    ];
    return () => offs.forEach((o) => void o.then((f) => f()));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [v.lock, v.keyLocked]);

  const open = v.isUnlocked && !v.isUILocked;
  useEffect(() => {
    if (open) return;
    const t = setTimeout(() => void loadWorkspace().catch(() => {}), 500);
    return () => clearTimeout(t);
  }, [open]);
  return (
    <>
      <ErrorBoundary>
        {open ? (
          <ErrorBoundary loadFailure>
            <Suspense fallback={<p className="center muted">Loading workspace...</p>}>
              <Workspace theme={theme} setTheme={setTheme} notify={notify} />
            </Suspense>
          </ErrorBoundary>
        ) : (
          <Gate light={isLightTheme(theme)} />
        )}
        {v.recoveryKey && open && <RecoveryKeyDialog />}
      </ErrorBoundary>
      <ApprovalDialog />
      {open && <PairingRequestDialog />}
      {v.closing && (
        <div className="backdrop">
          <div role="status" className="dialog" data-testid="closing">
            Saving the open page before closing…
          </div>
        </div>
      )}
      <div className="notes" aria-live="polite">
        {notes.map((n) => (
          <div key={n.id} className="note-toast">
            {n.text}
          </div>
        ))}
      </div>
    </>
  );
}

function RecoveryKeyDialog() {
  const v = useVault();
  const [err, setErr] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [saved, setSaved] = useState<string | null>(null);
  // The native dialog starts at the suggested name; the back end refuses a place inside the vault.
  const saveToFile = async () => {
    setErr(null);
    try {
      const name = await commands.recovery_key_filename<string>({ vaultDir: v.vaultDir });
      const filePath = await dialog.save("Save recovery key", name);
      if (!filePath) return;
      setSaved(await commands.save_recovery_key<string>({ recoveryKey: v.recoveryKey!, filePath, vaultDir: v.vaultDir }));
    } catch (e) {
      setErr(errorText(e));
    }
  };
  return (
    <div className="backdrop">
      <div role="dialog" aria-modal="true" aria-labelledby="rk-title" className="dialog">
        <h2 id="rk-title">Recovery Key</h2>
        <p>Save this recovery key somewhere safe. You will need it if you forget your master password. This is the only time it will be shown.</p>
        <pre className="recovery-key" data-testid="recovery-key">{v.recoveryKey}</pre>
        {err && <p className="error">{err}</p>}
        {saved && (
          <p className="muted" data-testid="recovery-key-saved">
            Saved to {saved}
          </p>
        )}
        <div className="row">
          <button onClick={() => void saveToFile()}>Save to File…</button>
          <button
            onClick={() =>
              copySecret(v.recoveryKey!, 30).then(
                () => setCopied(true),
                (e) => setErr(String(e)),
              )
            }
          >
            {copied ? "Copied!" : "Copy to Clipboard"}
          </button>
          <button className="primary" autoFocus onClick={v.forgetRecoveryKey}>
            I've Saved It
          </button>
        </div>
      </div>
    </div>
  );
}
