// The first page list of an unlock, asked for as soon as the vault is open: it is under way
// while the workspace mounts, and the workspace's store takes it as its first load. A change
// heard before then (the unlock's follow-up makes a folder) leaves it untaken, for a fresh one.
import { commands } from "../ipc/commands";
import { listen, type Unlisten } from "../ipc/transport";
import type { Listed } from "../lib/pagelist";

export type PagesAndFolders = Promise<[Listed[], string[]]>;
let early: PagesAndFolders | null = null;
let stopHearing: Promise<Unlisten> | null = null;

function forget() {
  early = null;
  void stopHearing?.then((f) => f());
  stopHearing = null;
}

export function askPagesEarly(): void {
  forget();
  const asked = Promise.all([commands.list_pages<Listed[]>(), commands.list_folders<string[]>()]);
  // Whoever takes it hears of a failure; left untaken, it is no unhandled rejection.
  asked.catch(() => {});
  early = asked;
  stopHearing = listen("pages-changed", () => {
    if (early === asked) forget();
  });
}

export function takePagesEarly(): PagesAndFolders | null {
  const e = early;
  forget();
  return e;
}
