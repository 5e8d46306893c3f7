// The server check's timer, its one-at-a-time rule and the new-share notices.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { progressPercent, ServerCheck, SERVER_CHECK_MS, updateText } from "../src/lib/serverCheck";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

test("checks at once and every ten minutes; a share raises one notice however often it is seen", async () => {
  const calls: string[] = [];
  let shares = [{ id: "s1", title: "Wi-Fi" }];
  const notes: string[] = [];
  const sc = new ServerCheck(
    async (cmd) => {
      calls.push(cmd);
      return cmd === "check_server" ? { shares, update: null } : { state: "idle" };
    },
    (t) => notes.push(t),
  );
  sc.start();
  sc.start();
  await vi.advanceTimersByTimeAsync(0);
  expect(calls).toEqual(["get_email_state", "check_server"]);
  expect(notes).toEqual(["New share: Wi-Fi"]);
  shares = [{ id: "s1", title: "Wi-Fi" }, { id: "s2", title: "Bank" }];
  await vi.advanceTimersByTimeAsync(SERVER_CHECK_MS);
  expect(calls.filter((c) => c === "check_server")).toHaveLength(2);
  expect(notes).toEqual(["New share: Wi-Fi", "New share: Bank"]);
  sc.stop();
  await vi.advanceTimersByTimeAsync(SERVER_CHECK_MS * 3);
  expect(calls.filter((c) => c === "check_server")).toHaveLength(2);
});

test("a check still running makes a new one return at once; a failure is only logged", async () => {
  let release!: () => void;
  let n = 0;
  const sc = new ServerCheck(
    (cmd) => {
      if (cmd !== "check_server") return Promise.resolve(null);
      if (++n > 1) return Promise.resolve({});
      return new Promise((_, reject) => (release = () => reject("command check_server is not available in this build")));
    },
    () => {},
  );
  const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  const first = sc.check();
  await sc.check();
  expect(n).toBe(1);
  release();
  await first;
  expect(warn).toHaveBeenCalled();
  await sc.check();
  expect(n).toBe(2);
  warn.mockRestore();
});

test("update texts and progress", () => {
  expect(updateText("4.3.0", "4.2.0")).toBe("Update v4.3.0 available (current: v4.2.0)");
  expect(progressPercent(50, 200)).toBe(25);
  expect(progressPercent(333, 1000)).toBe(33);
  expect(progressPercent(1200, 1000)).toBe(100);
  expect(progressPercent(10, null)).toBeNull();
});
