// Alert order, health figures, the breach check's offline sentence, rule texts, a reduced
// consolidation plan and the vault's figures in words.
import { describe, expect, test } from "vitest";
import { alertsInOrder, breachFailure, describeRule, healthFigures, keptPlan, progressText, ruleDefaults, scanFound, statsFigures, wholeCount, withoutTestOutput, RULE_KINDS, type HealthEntry, type SecurityAlert } from "../src/lib/records";

const alert = (id: string, severity: string): SecurityAlert => ({ id, severity, timestamp: "", alert_type: "weak_password", title: id, description: "", page_path: null, label: null, dismissed: false, resolved: false });

test("alerts come most urgent first, the newest first among equals", () => {
  const stored = [alert("a", "high"), alert("b", "critical"), alert("c", "medium"), alert("d", "high"), alert("e", "odd")];
  expect(alertsInOrder(stored).map((a) => a.id)).toEqual(["b", "d", "a", "c", "e"]);
});

test.each([
  [0, "The scan found no issues."],
  [1, "The scan found 1 issue."],
  [3, "The scan found 3 issues."],
])("a scan raising %i alerts reads %s", (n, text) => expect(scanFound(n)).toBe(text));

const entry = (score: number, reused: boolean): HealthEntry => ({ page_title: "t", page_path: "t.md", label: "l", score, label_text: "", crack_time: "", entropy_bits: 1.5, reused });

describe("health figures", () => {
  test("every score counted, absent ones as 0; weak is below 2; the sound share rounded", () => {
    const entries = [entry(0, true), entry(4, true), entry(3, false)];
    const f = healthFigures({ entries, summary: { total: 3, by_score: { "0": 1, "3": 1, "4": 1 }, reused_count: 2 } });
    expect(f.byScore.map((s) => s.count)).toEqual([1, 0, 0, 1, 1]);
    expect(f.weak).toEqual([entries[0]]);
    expect(f.reused).toEqual([entries[0], entries[1]]);
    expect(f.reusedCount).toBe(2);
    expect(f.soundPercent).toBe(33);
  });
  test("an empty vault is all sound", () => {
    expect(healthFigures({ entries: [], summary: { total: 0, by_score: {}, reused_count: 0 } }).soundPercent).toBe(100);
  });
});

test.each([
  ["crypto error: HIBP request failed: Could not connect to server", "The breach check could not reach the range service; check the internet connection and try again."],
  ["crypto error: HIBP response read failed: timed out", "The breach check could not reach the range service; check the internet connection and try again."],
  ["crypto error: HIBP count parse error: invalid digit found in string", "crypto error: HIBP count parse error: invalid digit found in string"],
  ["vault not open", "vault not open"],
])("breach failure %s", (raw, shown) => expect(breachFailure(raw)).toBe(shown));

test("every rule kind has defaults of its own type and a description", () => {
  for (const k of RULE_KINDS) {
    const t = ruleDefaults(k.type);
    expect(t.type).toBe(k.type);
    expect(describeRule(t)).toMatch(/\.$/);
  }
  expect(describeRule({ type: "auto_archive", days: 1 })).toBe("Archives pages unchanged for 1 day.");
  expect(describeRule({ type: "password_rotation", interval_days: 30, credential_filter: ["bank", "mail"] })).toBe("Reminds to rotate passwords every 30 days for bank, mail.");
});

test.each([
  ["0", 0],
  [" 42 ", 42],
  ["4294967295", 4294967295],
  ["4294967296", null],
  ["-1", null],
  ["1.5", null],
  ["", null],
])("the count %j reads as %j", (raw, n) => expect(wholeCount(raw)).toBe(n));

test("a plan without the domains left out counts only the kept secrets", () => {
  const e = (domain: string) => ({ page_title: "p", page_path: "p.md", label: "l", domain, updated_at: "" });
  const plan = { groups: [{ domain: "a.com", entries: [e("a.com"), e("a.com")] }, { domain: "b.com", entries: [e("b.com")] }], total_secrets: 3, total_pages_scanned: 5 };
  expect(keptPlan(plan, new Set(["a.com"]))).toEqual({ groups: [plan.groups[1]], total_secrets: 1, total_pages_scanned: 5 });
  expect(keptPlan(plan, new Set())).toEqual(plan);
});

test("a plan leaves out the copies a test run wrote, and the sites only they held", () => {
  const e = (page_path: string) => ({ page_title: "p", page_path, label: "l", domain: "d", updated_at: "" });
  const plan = {
    groups: [
      { domain: "a.com", entries: [e("imported/a.md"), e("_consolidate-test/a-com.md")] },
      { domain: "b.com", entries: [e("_consolidate-test/b-com.md")] },
      { domain: "c.com", entries: [e("_consolidate-testing/c.md")] },
    ],
    total_secrets: 4,
    total_pages_scanned: 9,
  };
  expect(withoutTestOutput(plan)).toEqual({
    groups: [
      { domain: "a.com", entries: [e("imported/a.md")] },
      { domain: "c.com", entries: [e("_consolidate-testing/c.md")] },
    ],
    total_secrets: 2,
    total_pages_scanned: 9,
  });
});

test.each([
  [40098, 0.36363636363636365, "39.2 KB", "0.36"],
  [512, 0, "512 B", "0"],
  [3 * 1048576 + 200_000, 2.5, "3.2 MB", "2.5"],
  [0, 1 / 3, "0 B", "0.33"],
])("%j bytes and an average of %j read as %j and %j", (bytes, avg, size, average) => {
  const f = statsFigures({ total_pages: 1234, total_folders: 3, total_secrets: 12, total_tags: 2, total_size_bytes: bytes, pages_by_folder: { "": 1, work: 2 }, avg_secrets_per_page: avg, top_tags: [["job", 2]] });
  expect(Object.fromEntries(f.rows)).toEqual({
    Pages: "1,234",
    Folders: "3",
    "Secret blocks": "12",
    "Secret blocks per page, on average": average,
    Tags: "2",
    "Size of the page files": size,
  });
  expect(f.folders).toEqual([["(no folder)", 1], ["work", 2]]);
  expect(f.tags).toEqual([["job", 2]]);
});

test("progress reads as the site being merged, then the totals", () => {
  expect(progressText({ current: 2, total: 5, current_domain: "b.com", pages_created: 1, secrets_moved: 2 })).toBe("Site 2 of 5: b.com");
  expect(progressText({ current: 5, total: 5, current_domain: "Done", pages_created: 3, secrets_moved: 7 })).toBe("Done: 5 of 5 sites, 3 pages created, 7 secrets moved.");
  expect(progressText({ current: 1, total: 1, current_domain: "Done", pages_created: 1, secrets_moved: 1 })).toBe("Done: 1 of 1 site, 1 page created, 1 secret moved.");
});
