// The zip replies told apart, the folder a zip import names, and the duplicate rule of the
// markdown import form.
import { expect, test } from "vitest";
import { counted, needsZipPassword, titleInFolder, wrongZipPassword, zipImportFolder } from "../src/lib/transfer";

test.each([
  ["I/O error: zip entry error: No password provided", true, false],
  ["I/O error: zip entry error: Wrong password provided", false, true],
  ["I/O error: No such file or directory (os error 2)", false, false],
])("zip reply %j", (reply, needs, wrong) => {
  expect(needsZipPassword(reply)).toBe(needs);
  expect(wrongZipPassword(reply)).toBe(wrong);
});

test("a zip import's folder is the local day", () => {
  expect(zipImportFolder(new Date(2026, 0, 5, 23, 59))).toBe("imported-20260105");
  expect(zipImportFolder(new Date(2026, 11, 31, 0, 0))).toBe("imported-20261231");
});

test("a title in a folder is taken whatever its case and the spaces typed around it", () => {
  const pages = [{ meta: { title: "Trip Plan", folder: "travel" } }, { meta: { title: "Other", folder: "work" } }];
  expect(titleInFolder(pages, " trip plan ", "Travel")).toBe(true);
  expect(titleInFolder(pages, "Trip Plan", "work")).toBe(false);
  expect(titleInFolder(pages, "Trip Plan 2", "travel")).toBe(false);
  expect(titleInFolder([], "Trip Plan", "travel")).toBe(false);
});

test("counts in words", () => {
  expect([counted(0, "page"), counted(1, "page"), counted(2, "secret")]).toEqual(["0 pages", "1 page", "2 secrets"]);
});
