// The block finder against the table the pages module is checked with, and the card edits.
import { describe, expect, test } from "vitest";
import fs from "node:fs";
import path from "node:path";
import { cardCopyText, deleteCard, outerBlocks, parseCards, redactBlocks, rewriteCard, walkBody, NO_CLOSE } from "../src/lib/blocks";

interface Case {
  name: string;
  body: string;
  blocks: [number, number | null][];
  redacted: string;
  cards: { label: string; fields: [string, string][] }[];
}
const table: { cases: Case[] } = JSON.parse(
  fs.readFileSync(path.join(__dirname, "../../tests/vectors/blocks/extents.json"), "utf8"),
);

describe("the back end's block extents", () => {
  test.each(table.cases.map((c) => [c.name, c] as const))("%s", (_name, c) => {
    const got = outerBlocks(walkBody(c.body)).map((b) => [b.open, b.close === NO_CLOSE ? null : b.close]);
    expect(got).toEqual(c.blocks);
    expect(redactBlocks(c.body)).toBe(c.redacted);
    expect(parseCards(c.body).map((k) => ({ label: k.label, fields: k.fields.map((f) => [f.key, f.value]) }))).toEqual(c.cards);
  });
});

describe("card edits", () => {
  const two = "intro\n\n:::secret[k]\nv: one\n:::\n\n:::secret[k]\nv: two\nw: 2\n:::\n\noutro\n";

  test("editing the second of two blocks with one label rewrites only the second", () => {
    const out = rewriteCard(two, 1, "k", [{ key: "v", value: "changed" }]);
    expect(out).toBe("intro\n\n:::secret[k]\nv: one\n:::\n\n:::secret[k]\nv: changed\n:::\n\noutro\n");
  });

  test("a block inside a code fence is neither a card nor counted", () => {
    const body = "```\n:::secret[k]\nv: fenced\n:::\n```\n:::secret[k]\nv: real\n:::";
    expect(parseCards(body)).toHaveLength(1);
    expect(rewriteCard(body, 0, "k", [{ key: "v", value: "new" }])).toBe("```\n:::secret[k]\nv: fenced\n:::\n```\n:::secret[k]\nv: new\n:::");
  });

  test("a label ending in a backslash survives an edit", () => {
    const out = rewriteCard(":::secret[a]\nx\n:::", 0, "path\\", [{ key: "", value: "x" }]);
    expect(out).toBe(":::secret[path\\\\]\nx\n:::");
    expect(parseCards(out)[0].label).toBe("path\\");
  });

  test("fields with a key and no value are dropped; bare values copy bare", () => {
    const out = rewriteCard(":::secret[a]\nx\n:::", 0, "a", [
      { key: "user", value: "" },
      { key: "", value: "bare" },
      { key: "pin", value: "12" },
    ]);
    expect(out).toBe(":::secret[a]\nbare\npin: 12\n:::");
    expect(cardCopyText(parseCards(out)[0])).toBe("bare\npin: 12");
  });

  test.each([
    ["with empty lines around", two, 0, "intro\n:::secret[k]\nv: two\nw: 2\n:::\n\noutro\n"],
    ["at the end", "a\n\n:::secret[k]\nv: 1\n:::", 0, "a"],
    ["alone", ":::secret[k]\nv: 1\n:::\n", 0, ""],
    ["keeping CR LF elsewhere", "a\r\n:::secret[k]\r\nv: 1\r\n:::\r\nb\r\n", 0, "a\r\nb\r\n"],
  ])("deleting a block %s", (_n, body, i, want) => {
    expect(deleteCard(body, i)).toBe(want);
  });
});
