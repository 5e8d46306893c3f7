// The first list of an unlock: the side bar's first screen, then the whole list, asked for only
// once the first is drawn; the follow-up work after both.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Asked = { name: string; args: unknown; resolve: (v: unknown) => void; reject: (e: unknown) => void };
const asked: Asked[] = [];
const heard = new Map<string, () => void>();
const ask = (name: string) => (args?: unknown) => new Promise((resolve, reject) => asked.push({ name, args, resolve, reject }));

vi.mock("../src/ipc/commands", () => ({
  commands: { list_pages: ask("list_pages"), list_folders: ask("list_folders") },
}));
vi.mock("../src/ipc/transport", () => ({
  listen: (event: string, f: () => void) => {
    heard.set(event, f);
    return Promise.resolve(() => heard.delete(event));
  },
}));

const { askPagesEarly, takePagesEarly, afterEarlyPages, FIRST_ROWS } = await import("../src/app/pageLoad");

// Lets every promise and timer settle, frames included.
const settle = async () => {
  for (let i = 0; i < 5; i++) await vi.runAllTimersAsync();
};
const answer = (name: string, args: unknown, value: unknown) => {
  const i = asked.findIndex((a) => a.name === name && JSON.stringify(a.args) === JSON.stringify(args));
  expect(i, `${name} ${JSON.stringify(args)} asked`).toBeGreaterThanOrEqual(0);
  asked.splice(i, 1)[0].resolve(value);
};

describe("the first list of an unlock", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "requestAnimationFrame"] });
    asked.length = 0;
  });
  afterEach(() => {
    takePagesEarly();
    vi.useRealTimers();
  });

  it("asks for the first screen, then, once it is drawn, for the whole list; the follow-up waits for both", async () => {
    askPagesEarly();
    const followUp = vi.fn();
    afterEarlyPages(followUp);
    expect(asked.map((a) => [a.name, a.args])).toEqual([
      ["list_pages", { first: FIRST_ROWS }],
      ["list_folders", undefined],
    ]);
    const first = { pages: [], folders: { work: 3 }, archived: 0 };
    answer("list_pages", { first: FIRST_ROWS }, first);
    answer("list_folders", undefined, ["work"]);
    const early = takePagesEarly()!;
    expect(await early.first).toEqual([first, ["work"]]);
    await settle();
    expect(asked.map((a) => [a.name, a.args])).toEqual([["list_pages", { first: null }]]);
    expect(followUp).not.toHaveBeenCalled();
    answer("list_pages", { first: null }, ["whole"]);
    expect(await early.whole).toEqual(["whole"]);
    await settle();
    expect(followUp).toHaveBeenCalledOnce();
    expect(takePagesEarly()).toBeNull();
  });

  it("a first screen that fails still brings the whole list and the follow-up", async () => {
    askPagesEarly();
    const followUp = vi.fn();
    afterEarlyPages(followUp);
    asked.splice(0, 1)[0].reject(new Error("no"));
    const early = takePagesEarly()!;
    await expect(early.first).rejects.toThrow("no");
    await settle();
    answer("list_folders", undefined, []);
    answer("list_pages", { first: null }, []);
    await settle();
    expect(await early.whole).toEqual([]);
    expect(followUp).toHaveBeenCalledOnce();
  });

  it("a change heard before the store takes the list leaves it untaken", async () => {
    askPagesEarly();
    heard.get("pages-changed")!();
    expect(takePagesEarly()).toBeNull();
  });
});
