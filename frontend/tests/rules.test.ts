// Placement visibility, counted texts, themes and drafts.
import { beforeEach, describe, expect, test } from "vitest";
import { clampScale, credentialLines, errorText, missingCharacters, nextTheme, recentReads, rectVisible, THEMES, isLightTheme, windowPlacement } from "../src/lib/rules";
import { keepDraft, removeAllDrafts, sidebarWidth } from "../src/lib/storage";

const monitor = (x: number, y: number, w: number, h: number, s = 1) => ({ position: { x, y }, size: { width: w, height: h }, scaleFactor: s });

describe("a stored window rectangle", () => {
  test.each([
    ["on the monitor", { x: 100, y: 100, width: 800, height: 600 }, [monitor(0, 0, 1920, 1080)], true],
    ["on a monitor no longer attached", { x: 2500, y: 100, width: 800, height: 600 }, [monitor(0, 0, 1920, 1080)], false],
    ["less than half on screen", { x: 1600, y: 100, width: 800, height: 600 }, [monitor(0, 0, 1920, 1080)], false],
    ["top edge 32 px above the monitor", { x: 100, y: -32, width: 800, height: 600 }, [monitor(0, 0, 1920, 1080)], false],
    ["top edge 31 px above the monitor", { x: 100, y: -31, width: 800, height: 600 }, [monitor(0, 0, 1920, 1080)], true],
    ["on a scaled second monitor", { x: 1000, y: 100, width: 800, height: 600 }, [monitor(0, 0, 1920, 1080), monitor(1920, 0, 3840, 2160, 2)], true],
    ["of no size", { x: 0, y: 0, width: 0, height: 600 }, [monitor(0, 0, 1920, 1080)], false],
    ["overlapping by under 100 px across", { x: -20, y: 0, width: 110, height: 600 }, [monitor(0, 0, 90, 1080)], false],
  ])("%s", (_n, r, ms, want) => {
    expect(rectVisible(r, ms)).toBe(want);
  });
});

describe("the window placement kept on close", () => {
  const kept = (m: boolean, w: number, h: number, x: number, y: number) =>
    ({ window_maximized: m, window_width: w, window_height: h, window_x: x, window_y: y });
  test.each([
    ["at scale 1", false, { width: 1024, height: 700 }, { x: 120, y: 80 }, 1, kept(false, 1024, 700, 120, 80)],
    ["at scale 2, halved", false, { width: 2048, height: 1400 }, { x: 240, y: 160 }, 2, kept(false, 1024, 700, 120, 80)],
    ["at scale 1.5, rounded", true, { width: 1001, height: 1000 }, { x: 5, y: -5 }, 1.5, kept(true, 667, 667, 3, -3)],
    ["left of the primary monitor", false, { width: 800, height: 600 }, { x: -1921, y: 0 }, 2, kept(false, 400, 300, -960, 0)],
    ["no negative zero", false, { width: 800, height: 600 }, { x: -1, y: -1 }, 4, kept(false, 200, 150, 0, 0)],
    ["with no usable scale", false, { width: 800, height: 600 }, { x: 10, y: 20 }, 0, kept(false, 800, 600, 10, 20)],
  ])("%s", (_n, max, inner, outer, scale, want) => {
    const got = windowPlacement(max, inner, outer, scale);
    expect(got).toEqual(want);
    expect(Object.is(got.window_x, -0) || Object.is(got.window_y, -0)).toBe(false);
  });
});

test("counted texts", () => {
  expect(missingCharacters("abcdefghijk")).toBe("1 more character needed.");
  expect(missingCharacters("abc")).toBe("9 more characters needed.");
  expect(missingCharacters("abcdefghijkl")).toBeNull();
  expect(credentialLines(1)).toBe("1 line that looks like a credential");
  expect(credentialLines(3)).toBe("3 lines that look like credentials");
  expect(recentReads(0)).toBe("No secrets read by this client in the last minute.");
  expect(recentReads(1)).toBe("1 secret read by this client in the last minute.");
  expect(recentReads(2)).toBe("2 secret reads by this client in the last minute.");
  expect(errorText({ code: 3, message: "boom" })).toBe("boom");
});

test("themes cycle through all 20 and six are light", () => {
  expect(THEMES).toHaveLength(20);
  expect(nextTheme("midnight-blue")).toBe("light");
  expect(nextTheme("dark")).toBe("nord");
  expect(THEMES.filter(isLightTheme)).toEqual(["light", "solarized-light", "gruvbox-light", "catppuccin-latte", "github-light", "ayu-light"]);
  expect(clampScale(1.4 + 0.05)).toBe(1.4);
  expect(clampScale(0.95 + 0.05)).toBe(1);
});

describe("drafts", () => {
  beforeEach(() => localStorage.clear());
  test("a draft with findings is not kept; a kept draft has its blocks redacted", () => {
    expect(keepDraft("p1", "password: hunter2hunter2", 1)).toBe(false);
    expect(localStorage.length).toBe(0);
    keepDraft("p2", "a\n:::secret[k]\n```\n:::\n```\nv: s3cr3t\n:::\nb", 0);
    expect(localStorage.getItem("draft:p2")).toBe("a\n:::secret[k]\n[REDACTED]\n:::\nb");
  });
  test("every draft goes, nothing else", () => {
    localStorage.setItem("draft:a", "x");
    localStorage.setItem("draft:b", "y");
    localStorage.setItem("nuvrel-theme", "nord");
    removeAllDrafts();
    expect(Object.keys(localStorage)).toEqual(["nuvrel-theme"]);
  });
  test("side bar width outside 180 to 480 falls back to 280", () => {
    localStorage.setItem("nuvrel-sidebar-width", "900");
    expect(sidebarWidth()).toBe(280);
    localStorage.setItem("nuvrel-sidebar-width", "300");
    expect(sidebarWidth()).toBe(300);
  });
});
