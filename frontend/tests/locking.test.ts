import { describe, expect, it } from "vitest";
import { activityReporter, keyLockedText, keyLockMinutes, unlockErrorText, WRONG_PASSWORD } from "../src/lib/locking";

describe("activity reports", () => {
  it("reports the first act at once and then at most once per period", () => {
    let t = 1000;
    const sent: number[] = [];
    const act = activityReporter(() => sent.push(t), () => t, 5000);
    for (const at of [1000, 1200, 5999, 6000, 6001, 10999, 11000, 30000]) {
      t = at;
      act();
    }
    expect(sent).toEqual([1000, 6000, 11000, 30000]);
  });
});

describe("the key lock's words", () => {
  it.each([
    [{ auto_lock_minutes: 1, key_lock_minutes: 0 }, 1],
    [{ auto_lock_minutes: 5, key_lock_minutes: 30 }, 30],
    [{ key_lock_minutes: 0 }, 15],
    [{ auto_lock_minutes: 0, key_lock_minutes: 0 }, null],
    [null, null],
  ])("%j locks the keys after %s minutes", (config, minutes) => {
    expect(keyLockMinutes(config)).toBe(minutes);
  });
  it("names the minutes, one or many", () => {
    expect(keyLockedText(1)).toMatch(/^The vault was locked after 1 minute without use:/);
    expect(keyLockedText(30)).toMatch(/^The vault was locked after 30 minutes without use:/);
    expect(keyLockedText(null)).toMatch(/^The vault was locked: /);
  });
});

describe("a mistyped master password on the gate", () => {
  it.each([
    // The unlock's reply (first unlock, and after a key lock) and the screen lock's check.
    ["crypto error: decryption failed — wrong password or corrupted data", WRONG_PASSWORD],
    ["incorrect password", WRONG_PASSWORD],
    [new Error("crypto error: decryption failed — wrong password or corrupted data"), WRONG_PASSWORD],
    // Every other refusal keeps its own words.
    ["too many failed attempts — wait 4 seconds", "too many failed attempts — wait 4 seconds"],
    ["vault not found at /home/ann/Nuvrel", "vault not found at /home/ann/Nuvrel"],
    ["crypto error: invalid vault key file: unsupported version 9", "crypto error: invalid vault key file: unsupported version 9"],
  ])("%j reads %j", (reply, shown) => {
    expect(unlockErrorText(reply)).toBe(shown);
  });
});
