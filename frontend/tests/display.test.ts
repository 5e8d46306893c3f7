// What a commit changed in a page, and stored values as a person reads them.
import { describe, expect, test } from "vitest";
import { pageDiff, type DiffRow } from "../src/lib/linediff";
import { keyWords, localDateTime, nameWords, parseInstant, textOrLocalTime } from "../src/lib/display";

// One letter per row: "-" removed, "+" added, " " unchanged, "~n" a fold of n lines.
const shape = (rows: DiffRow[]) => rows.map((r) => (r.kind === "fold" ? `~${r.lines.length}` : `${r.kind === "added" ? "+" : r.kind === "removed" ? "-" : " "}${r.text}`));
const numbered = (n: number, from = 1) => Array.from({ length: n }, (_, i) => `l${i + from}`);
const text = (lines: string[]) => lines.map((l) => `${l}\n`).join("");

describe("a page's line diff", () => {
  test.each([
    ["one line changed among few", "a\nb\nc\n", "a\nB\nc\n", [" a", "-b", "+B", " c"], 1, 1],
    ["a new page: every line added", null, "x\ny\n", ["+x", "+y"], 2, 0],
    ["a removed page: every line removed", "x\ny\n", null, ["-x", "-y"], 0, 2],
    ["only the last line break differs", "a\nb", "a\nb\n", ["~2"], 0, 0],
    ["CR LF lines read as their text", "a\r\nb\r\n", "a\r\nc\r\n", [" a", "-b", "+c"], 1, 1],
    ["nothing changed", "a\nb\nc\n", "a\nb\nc\n", ["~3"], 0, 0],
  ])("%s", (_n, before, after, rows, added, removed) => {
    const d = pageDiff(before, after);
    expect(shape(d.rows)).toEqual(rows);
    expect([d.added, d.removed]).toEqual([added, removed]);
  });

  test("unchanged lines far from a change are folded, three kept on each side", () => {
    const before = numbered(20);
    const after = [...before];
    after[9] = "changed";
    const d = pageDiff(text(before), text(after));
    expect(shape(d.rows)).toEqual(["~6", " l7", " l8", " l9", "-l10", "+changed", " l11", " l12", " l13", "~7"]);
    const fold = d.rows[0];
    expect(fold.kind === "fold" && fold.lines.map((l) => l.text)).toEqual(numbered(6));
  });

  test("a single line between two context runs is shown, not folded", () => {
    const before = numbered(9);
    const after = [...before];
    after[0] = "first";
    after[8] = "last";
    expect(shape(pageDiff(text(before), text(after)).rows)).toEqual(["-l1", "+first", " l2", " l3", " l4", " l5", " l6", " l7", " l8", "-l9", "+last"]);
  });

  test("line numbers count the parent's and the commit's text apart", () => {
    const rows = pageDiff("a\nb\nc\n", "a\nx\ny\nc\n").rows;
    expect(rows.map((r) => (r.kind === "fold" ? null : [r.before ?? null, r.after ?? null]))).toEqual([[1, 1], [2, null], [null, 2], [null, 3], [3, 4]]);
  });
});

describe("instants", () => {
  test.each([
    ["nanoseconds and an offset", "2025-03-04T05:06:07.123456789+00:00", Date.UTC(2025, 2, 4, 5, 6, 7, 123)],
    ["Z, no fraction", "2025-03-04T05:06:07Z", Date.UTC(2025, 2, 4, 5, 6, 7)],
    ["a positive offset", "2025-03-04T05:06:07.5+02:00", Date.UTC(2025, 2, 4, 3, 6, 7, 500)],
  ])("%s", (_n, s, ms) => {
    expect(parseInstant(s)?.getTime()).toBe(ms);
  });

  test.each(["2025-03-04", "7 March 2025", "2025-03-04T05:06:07", "not a date", "2025-13-40T05:06:07Z"])("%s is no instant", (s) => {
    expect(parseInstant(s)).toBeNull();
  });

  test("shown as local date and time to the minute, other text untouched", () => {
    expect(localDateTime(parseInstant("2025-03-04T23:30:00.999999999Z")!, "en-GB", "Europe/Berlin")).toBe("5 Mar 2025, 00:30");
    expect(textOrLocalTime("general", "en-GB", "UTC")).toBe("general");
  });
});

test.each([
  ["total_pages", "Total pages"],
  ["avg_password_strength", "Avg password strength"],
  ["lastSeen", "Last seen"],
  ["id", "Id"],
])("key %s reads %s", (k, w) => expect(keyWords(k)).toBe(w));

test.each([
  ["solarized-light", "Solarized Light"],
  ["dark", "Dark"],
])("name %s reads %s", (k, w) => expect(nameWords(k)).toBe(w));
