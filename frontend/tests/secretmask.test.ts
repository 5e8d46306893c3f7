// What the editor hides of a page's secret blocks: the values, not the keys, the labels or the
// text around them; nothing once the cursor is in the block; the document itself untouched.
import { describe, expect, test } from "vitest";
import { EditorSelection, EditorState } from "@codemirror/state";
import { hiddenValues, maskedBlocks, secretAutoHide, secretMask } from "../src/lib/secretmask";

const page = [
  "# Bank",
  "Opening hours are 9 to 5.",
  ":::secret[Online banking]",
  "username: alice",
  "  password:   s3cret-Value  ",
  "a bare recovery phrase",
  "",
  ":::",
  "After the block.",
  "```",
  ":::secret[In a fence]",
  "key: not a block",
  ":::",
  "```",
  ":::secret[Left open]",
  "pin: 4711",
].join("\n");

const shownOf = (text: string, ranges: { from: number; to: number }[]) => ranges.map((r) => text.slice(r.from, r.to));

describe("the values of each block", () => {
  test.each([
    // A block's opening line inside a code fence still hides what follows, as a draft redacts it.
    ["blocks: each value, keys kept", page, [["alice", "s3cret-Value", "a bare recovery phrase"], ["not a block"], ["4711"]]],
    ["no block", "plain text\npassword: in the open\n", []],
    ["a key without a value", ":::secret[x]\nnote:\n:::\n", [[]]],
    ["CR LF lines", ":::secret[x]\r\ntoken: abc\r\n:::\r\n", [["abc"]]],
  ] as const)("%s", (_name, text, want) => {
    expect(maskedBlocks(text).map((b) => shownOf(text, b.values))).toEqual(want);
  });
});

describe("the editor's state", () => {
  const make = (anchor: number) => EditorState.create({ doc: page, selection: { anchor }, extensions: [secretAutoHide.of(30), secretMask()] });

  test("hides every value while the cursor is outside the blocks", () => {
    const s = make(0);
    expect(shownOf(page, hiddenValues(s))).toEqual(["alice", "s3cret-Value", "a bare recovery phrase", "not a block", "4711"]);
    expect(s.doc.toString()).toBe(page);
  });

  test("shows a block's values while the cursor is in it, and keeps them shown when it leaves", () => {
    const inside = page.indexOf("alice");
    let s = make(0);
    s = s.update({ selection: EditorSelection.cursor(inside) }).state;
    expect(shownOf(page, hiddenValues(s))).toEqual(["not a block", "4711"]);
    s = s.update({ selection: EditorSelection.cursor(0) }).state;
    expect(shownOf(page, hiddenValues(s))).toEqual(["not a block", "4711"]);
    expect(s.doc.toString()).toBe(page);
  });

  test("an edit above a block keeps it shown and moves what is hidden with the text", () => {
    let s = make(page.indexOf("4711"));
    s = s.update({ changes: { from: 0, insert: "New first line\n" } }).state;
    s = s.update({ selection: EditorSelection.cursor(0) }).state;
    const text = s.doc.toString();
    expect(shownOf(text, hiddenValues(s))).toEqual(["alice", "s3cret-Value", "a bare recovery phrase", "not a block"]);
  });
});
