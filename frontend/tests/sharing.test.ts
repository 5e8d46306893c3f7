// The sharing screens' rules: the password counted in bytes, failures in words, the share ID and
// access code a link carries, and the share log newest first.
import { expect, test } from "vitest";
import { accessCodeOf, parseTags, shareIdOf, sharePasswordShort, shareErrorText, shareLogRows, shareState, type ShareLogEntry } from "../src/lib/sharing";
import { emailStateText } from "../src/app/share/EmailRegistration";

test("the share password is counted in UTF-8 bytes", () => {
  expect(sharePasswordShort("1234567")).toBe("The share password needs at least 8 bytes (1 more).");
  expect(sharePasswordShort("12345678")).toBeNull();
  expect(sharePasswordShort("äöü")).toBe("The share password needs at least 8 bytes (2 more).");
  expect(sharePasswordShort("äöüß")).toBeNull();
});

test.each([
  ["Decryption", "Decryption: the password or access code does not open this share."],
  ["Expired", "Expired: this share has expired or has already been read."],
  ["PasswordTooShort", "PasswordTooShort: the share password needs at least 8 bytes."],
  [{ InvalidPackage: "share not found" }, "share not found"],
  [{ Server: "401 Unauthorized: no bearer credential" }, "401 Unauthorized: no bearer credential"],
  ["vault is locked", "vault is locked"],
])("failure %j reads %s", (err, text) => expect(shareErrorText(err)).toBe(text));

test.each([
  ["https://h.example/s/abc#code-1_x", "abc", "code-1_x"],
  ["  https://h.example/s/abc#a#b?c/d  ", "abc", "a#b?c/d"],
  ["https://h.example/s/abc?x=/y#", "abc", null],
  ["abc", "abc", null],
])("the share ID and access code of %s", (ref, id, code) => {
  expect(shareIdOf(ref)).toBe(id);
  expect(accessCodeOf(ref)).toBe(code);
});

test("tags typed in one field", () => expect(parseTags(" trip, ,received ,")).toEqual(["trip", "received"]));

test("the share log reads newest first with its state in words", () => {
  const e = (item_title: string, accessed: boolean, revoked: boolean): ShareLogEntry => ({
    timestamp: "2026-01-01T00:00:00Z", item_title, page_path: "p.md", share_type: "page", recipient: "", expires_at: null, accessed, revoked, share_id: null,
  });
  const rows = shareLogRows([e("old", true, false), e("new", false, false), e("gone", true, true)]);
  expect(rows.map((r) => [r.item_title, shareState(r)])).toEqual([
    ["gone", "revoked"],
    ["new", "not opened yet"],
    ["old", "opened"],
  ]);
});

test("the e-mail state in words", () => {
  expect(emailStateText([null, false])).toBe("No e-mail address is registered for shares.");
  expect(emailStateText(["a@b.example", false])).toBe("a@b.example is registered and waits for its verification code.");
  expect(emailStateText(["a@b.example", true])).toBe("a@b.example is verified: shares sent to it wait for you here.");
});
