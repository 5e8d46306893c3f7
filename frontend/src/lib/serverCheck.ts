// The periodic server check: pending shares and update information, one timer, one check at
// a time, a notice for each share not seen before. Its failures never block the interface.
export const SERVER_CHECK_MS = 600_000;

export interface Share {
  id?: string;
  title?: string;
}
// The reply of `check_server`.
export interface ServerReply {
  shares?: Share[];
  update?: unknown;
}

const shareKey = (s: Share) => String(s.id ?? s.title ?? JSON.stringify(s));

export class ServerCheck {
  shares: Share[] = [];
  update: unknown = null;
  emailState: unknown = null;
  lastCheck: number | null = null;
  private seen = new Set<string>();
  private running = false;
  private timer: ReturnType<typeof setInterval> | undefined;
  // Told after every reply, for the screens that list the pending shares.
  onChange: () => void = () => {};

  constructor(
    private call: (cmd: "get_email_state" | "check_server") => Promise<unknown>,
    private notify: (text: string, ms: number) => void,
    private now: () => number = Date.now,
  ) {}

  start(): void {
    if (this.timer !== undefined) return;
    this.call("get_email_state").then(
      (s) => {
        this.emailState = s;
        this.onChange();
      },
      (e) => console.warn("get_email_state:", e),
    );
    void this.check();
    this.timer = setInterval(() => void this.check(), SERVER_CHECK_MS);
  }

  stop(): void {
    clearInterval(this.timer);
    this.timer = undefined;
  }

  async check(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      const r = ((await this.call("check_server")) ?? {}) as ServerReply;
      this.shares = r.shares ?? [];
      this.update = r.update ?? null;
      this.lastCheck = this.now();
      this.onChange();
      for (const s of this.shares) {
        const k = shareKey(s);
        if (this.seen.has(k)) continue;
        this.seen.add(k);
        this.notify(`New share: ${s.title ?? ""}`, 5000);
      }
    } catch (e) {
      console.warn("check_server:", e);
    } finally {
      this.running = false;
    }
  }
}

// The update notice's texts, and the download progress as a rounded percentage capped at 100.
export const updateText = (version: string, current: string) => `Update v${version} available (current: v${current})`;
export function progressPercent(received: number, total: number | null): number | null {
  if (!total || total <= 0) return null;
  return Math.min(100, Math.round((received / total) * 100));
}
