// What the editor hides of a page's secret blocks: the values, not the keys, the labels or the
// text around them; every block when a page opens, a block the user moved into only for a while;
// the document itself untouched.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { EditorSelection, EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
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
  const make = (anchor: number, doc = page) => EditorState.create({ doc, selection: { anchor }, extensions: [secretAutoHide.of(30), secretMask()] });
  const all = ["alice", "s3cret-Value", "a bare recovery phrase", "not a block", "4711"];
  const login = ":::secret[Imported login]\nusername: alice\npassword: s3cret-Value\nurl: https://bank.example\n:::\nNotes after.\n";

  test("a page opens with every block hidden, also where the cursor starts inside one", () => {
    const s = make(0, login);
    expect(shownOf(login, hiddenValues(s))).toEqual(["alice", "s3cret-Value", "https://bank.example"]);
    expect(shownOf(page, hiddenValues(make(page.indexOf("alice"))))).toEqual(all);
  });

  // The program's own selections and text changes are no act of the user.
  test.each([
    ["a selection set by the program", (s: EditorState) => s.update({ selection: EditorSelection.cursor(page.indexOf("4711")) })],
    ["a range selected for conversion", (s: EditorState) => s.update({ selection: EditorSelection.range(page.indexOf("username"), page.indexOf("a bare")) })],
    ["the text replaced from outside", (s: EditorState) => s.update({ changes: { from: 0, to: s.doc.length, insert: page }, selection: EditorSelection.cursor(page.indexOf("alice")) })],
  ])("%s reveals nothing", (_name, act) => {
    const s = act(make(page.indexOf("alice"))).state;
    expect(shownOf(s.doc.toString(), hiddenValues(s))).toEqual(all);
  });

  test.each([
    ["a click", "select.pointer"],
    ["a key that moves the cursor", "select"],
    ["typing", "input.type"],
  ])("%s into a block reveals that block alone, and it stays shown once the cursor leaves", (_name, userEvent) => {
    const inside = page.indexOf("alice");
    let s = make(0);
    s = userEvent.startsWith("input")
      ? s.update({ changes: { from: inside, insert: "x" }, selection: EditorSelection.cursor(inside + 1), userEvent }).state
      : s.update({ selection: EditorSelection.cursor(inside), userEvent }).state;
    expect(shownOf(s.doc.toString(), hiddenValues(s))).toEqual(["not a block", "4711"]);
    s = s.update({ selection: EditorSelection.cursor(0), userEvent: "select" }).state;
    expect(shownOf(s.doc.toString(), hiddenValues(s))).toEqual(["not a block", "4711"]);
    expect(s.doc.toString().replace("xalice", "alice")).toBe(page);
  });

  test("a selection that only spans blocks reveals none but the one its moving end is in", () => {
    let s = make(0);
    s = s.update({ selection: EditorSelection.range(0, page.indexOf("4711")), userEvent: "select" }).state;
    expect(shownOf(page, hiddenValues(s))).toEqual(["alice", "s3cret-Value", "a bare recovery phrase", "not a block"]);
  });

  test("an edit above a revealed block keeps it shown and moves what is hidden with the text", () => {
    let s = make(0).update({ selection: EditorSelection.cursor(page.indexOf("4711")), userEvent: "select" }).state;
    s = s.update({ changes: { from: 0, insert: "New first line\n" } }).state;
    s = s.update({ selection: EditorSelection.cursor(0), userEvent: "select" }).state;
    const text = s.doc.toString();
    expect(shownOf(text, hiddenValues(s))).toEqual(["alice", "s3cret-Value", "a bare recovery phrase", "not a block"]);
  });
});

// The countdown runs in a real view: from the last act in a block, whether or not the cursor
// is still there; the Show and Hide buttons act at once.
describe("the editor's view", () => {
  let view: EditorView;
  const login = ":::secret[Imported login]\nusername: alice\npassword: s3cret-Value\n:::\nNotes after.\n";
  const hidden = () => shownOf(login, hiddenValues(view.state));
  const open = (seconds: number) => {
    view = new EditorView({ parent: document.body, state: EditorState.create({ doc: login, extensions: [secretAutoHide.of(seconds), secretMask()] }) });
  };
  const toggle = () => view.dom.querySelector<HTMLButtonElement>(".cm-secret-toggle")!;
  const moveTo = (at: number) => view.dispatch({ selection: EditorSelection.cursor(at), userEvent: "select" });
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    view.destroy();
    vi.useRealTimers();
  });

  test("opens with the values as dots and the button offering to show them", () => {
    open(30);
    expect(hidden()).toEqual(["alice", "s3cret-Value"]);
    expect(view.dom.textContent).not.toContain("s3cret-Value");
    expect(toggle().textContent).toBe("Show");
  });

  test("a block the cursor moved into hides the auto-hide time after the last act in it, the cursor still there", () => {
    open(30);
    moveTo(login.indexOf("alice"));
    expect(hidden()).toEqual([]);
    vi.advanceTimersByTime(20_000);
    moveTo(login.indexOf("s3cret"));
    vi.advanceTimersByTime(29_000);
    expect(hidden()).toEqual([]);
    vi.advanceTimersByTime(1_000);
    expect(hidden()).toEqual(["alice", "s3cret-Value"]);
    expect(view.state.selection.main.head).toBe(login.indexOf("s3cret"));
  });

  test("Show reveals for the auto-hide time, Hide at once", () => {
    open(10);
    toggle().click();
    expect(hidden()).toEqual([]);
    expect(toggle().textContent).toBe("Hide");
    vi.advanceTimersByTime(10_000);
    expect(hidden()).toEqual(["alice", "s3cret-Value"]);
    toggle().click();
    toggle().click();
    expect(hidden()).toEqual(["alice", "s3cret-Value"]);
  });
});
