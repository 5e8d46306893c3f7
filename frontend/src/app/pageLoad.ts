// The first page list of an unlock, asked for as soon as the vault is open: it is under way
// while the workspace mounts, and the workspace's store takes it as its first load. It comes in
// two replies: the side bar's first screen, then the whole list, asked for once the first is
// here (the back end answers it from what the first one read). A change heard before the store
// takes them (the unlock's follow-up makes a folder) leaves them untaken, for a fresh list.
import { commands } from "../ipc/commands";
import { listen, type Unlisten } from "../ipc/transport";
import type { FirstRows, Listed } from "../lib/pagelist";

// More rows than any part of the side bar shows on this screen (26 px is its lowest row), and
// no more: the first screen's reply is read while the window waits for it.
export const FIRST_ROWS = Math.ceil((globalThis.screen?.height || 1600) / 26) + 2;

export interface EarlyPages {
  first: Promise<[FirstRows, string[]]>;
  whole: Promise<Listed[]>;
}
let early: EarlyPages | null = null;
let stopHearing: Promise<Unlisten> | null = null;
let firstDone: Promise<void> = Promise.resolve();

function forget() {
  early = null;
  void stopHearing?.then((f) => f());
  stopHearing = null;
}

// After the next frame is drawn.
const afterPaint = () => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r, 0)));

export function askPagesEarly(): void {
  forget();
  const first = Promise.all([commands.list_pages<FirstRows>({ first: FIRST_ROWS }), commands.list_folders<string[]>()]);
  // Asked for once the first screen is drawn: its reply's parse would hold the drawing up.
  const whole = first.then(afterPaint, afterPaint).then(() => commands.list_pages<Listed[]>({ first: null }));
  // Whoever takes them hears of a failure; left untaken, they are no unhandled rejection.
  first.catch(() => {});
  whole.catch(() => {});
  const asked = { first, whole };
  early = asked;
  firstDone = whole.then(
    () => {},
    () => {},
  );
  stopHearing = listen("pages-changed", () => {
    if (early === asked) forget();
  });
}

export function takePagesEarly(): EarlyPages | null {
  const e = early;
  forget();
  return e;
}

// Runs `f` once the early list is in (or failed), after the frame that draws it: work the list
// does not need keeps off the cores it is made on meanwhile.
export function afterEarlyPages(f: () => void): void {
  void firstDone.then(afterPaint).then(f);
}
