// The typed commands and the window built-ins send the very messages the back end reads, and
// the type check refuses a command or an argument key the dispatcher's table does not have.
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { appProcess, dialog, updater } from "../src/ipc/builtins";
import { call, commands } from "../src/ipc/commands";

const sent: string[] = [];
beforeAll(() => {
  vi.stubGlobal("EventSource", class {
    onmessage: unknown = null;
  });
  vi.stubGlobal("fetch", async (_url: string, init: { body: string }) => {
    sent.push(init.body);
    return { ok: true, json: async () => ({ ok: true, value: "answer" }) };
  });
});
afterAll(() => vi.unstubAllGlobals());

test.each([
  ["an entry without arguments", () => commands.lock_vault(), { cmd: "lock_vault", args: {} }],
  ["an entry with its arguments", () => commands.read_page({ path: "general/a.md" }), { cmd: "read_page", args: { path: "general/a.md" } }],
  ["a command chosen at run time", () => call("toggle_pin", { path: "p.md" }), { cmd: "toggle_pin", args: { path: "p.md" } }],
  ["a file dialog without filters", () => dialog.openFile("Import"), { cmd: "plugin:dialog|open", args: { options: { directory: false, multiple: false, title: "Import" } } }],
  ["the update check", () => updater.check(), { cmd: "plugin:updater|check", args: {} }],
  ["the update install", () => updater.downloadAndInstall(7), { cmd: "plugin:updater|download_and_install", args: { rid: 7 } }],
  ["the restart", () => appProcess.restart(), { cmd: "plugin:process|restart", args: {} }],
])("%s", async (_what, send, message) => {
  sent.length = 0;
  expect(await send()).toBe("answer");
  // Member order is part of the message.
  expect(sent).toEqual([JSON.stringify(message)]);
});

// Never run: the type check of the tests is what holds these.
export function refusedByTheTypeCheck() {
  // @ts-expect-error not a command of the table
  void commands.read_pages({ path: "a.md" });
  // @ts-expect-error not a key of the command
  void commands.read_page({ pth: "a.md" });
  // @ts-expect-error a key the command reads is missing
  void commands.read_page({});
  // @ts-expect-error the command takes no argument
  void commands.lock_vault({ path: "a.md" });
  // @ts-expect-error not a command of the table
  void call("read_pages", { path: "a.md" });
  // @ts-expect-error not a key of the command
  void call("toggle_pin", { path: "a.md", pinned: true });
}
