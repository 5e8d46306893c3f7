import { describe, expect, it } from "vitest";
import { duplicatesOf, guessFormat } from "../src/lib/importing";

describe("guessFormat", () => {
  it.each([
    ["/x/export.XML", [], "KeePass"],
    ["/x/secrets.json", [], "NuvrelJson"],
    ["/x/a.csv", ["url", "username", "password", "totp", "extra", "name", "grouping", "fav"], "LastPass"],
    ["/x/a.csv", ["Title", "Url", "Username", "Password", "OTPAuth", "Favorite", "Archived", "Tags", "Notes"], "OnePassword"],
    ["/x/a.csv", ["Name", "Url", "MatchUrl", "Login", "Pwd", "Note", "Folder"], "RoboForm"],
    // Letter case tells the layouts apart: a capitalised "Name" is not the lower-case layout.
    ["/x/a.csv", ["Name", "Grouping", "Extra"], "GenericCsv"],
    ["/x/a.csv", [], "GenericCsv"],
    ["/x/notes.txt", [], null],
    ["/x/.csv", [], null],
  ])("%s %j is %s", (path, headers, want) => {
    expect(guessFormat(path, headers)).toBe(want);
  });
});

describe("duplicatesOf", () => {
  it("matches title and folder without letter case, and nothing else", () => {
    const pages = [{ meta: { title: "Mail", folder: "Work" } }, { meta: { title: "ÉCOLE", folder: "x" } }];
    const items = [
      { title: "mail", folder: "work" },
      { title: "Mail", folder: "home" },
      { title: "école", folder: "X" },
    ].map((i) => ({ ...i, fields: [], notes: "" }));
    expect(duplicatesOf(items, pages)).toEqual([true, false, true]);
  });
});
