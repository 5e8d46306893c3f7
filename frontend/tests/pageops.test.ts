// Tags as typed, and what a folder deletion asks of the back end.
import { expect, test } from "vitest";
import { folderDeleteAction, formatTags, moveTargets, parseTags } from "../src/lib/pageops";

test.each([
  ["work, bank", ["work", "bank"]],
  ["#work  #bank work", ["work", "bank"]],
  [" , ,", []],
  ["a,b\nc\td", ["a", "b", "c", "d"]],
])("tags typed as %j", (typed, want) => {
  expect(parseTags(typed)).toEqual(want);
  expect(parseTags(formatTags(want))).toEqual(want);
});

test("a folder deletion trashes its pages or moves them", () => {
  expect(folderDeleteAction(null)).toBe("delete_pages");
  expect(folderDeleteAction("general")).toBe("move_pages:general");
  expect(moveTargets(["general", "work", "work/old"], "work")).toEqual(["general", "work/old"]);
});
