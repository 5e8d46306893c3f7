// The page's side of the window-list benches (bench/window_list.cpp in the real window,
// bench/window_list.mjs in chromium): each runs this text with one call after it.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const frame = () => new Promise((r) => requestAnimationFrame((t) => r(t)));
const setValue = (el, v) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, v);
  el.dispatchEvent(new Event("input", { bubbles: true }));
};
const until = async (f, ms) => {
  const end = performance.now() + ms;
  while (!f()) {
    if (performance.now() > end) return null;
    await sleep(10);
  }
  return f();
};
const gate = 'main[aria-label="Vault gate"]';
const gateShown = () => !!document.querySelector(gate + " input[type=password]");

// Fills the gate, clicks Unlock and waits, frame by frame, until the list's rows are there and
// painted (the frame after the one that found them): milliseconds from the click.
async function unlock(dir, pw) {
  if (!(await until(gateShown, 120000))) return { error: "no gate" };
  const tab = [...document.querySelectorAll("[role=tab]")].find((t) => t.textContent.trim() === "Unlock");
  if (tab) tab.click();
  await frame();
  setValue(document.querySelector('input[aria-label="Vault folder"]'), dir);
  setValue(document.querySelector(gate + " input[type=password]"), pw);
  const button = await until(() => document.querySelector(gate + " button[type=submit]:not([disabled])"), 30000);
  if (!button) return { error: "no Unlock button" };
  await frame();
  await frame();
  const t0 = performance.now();
  // Each call runs in a scope of its own: the click's time is kept on the page for the calls after.
  globalThis.benchUnlockedAt = t0;
  button.click();
  const end = t0 + 600000;
  while (!document.querySelector(".sidebar-list nav li button")) {
    if (performance.now() > end) return { error: "no rows" };
    await frame();
  }
  await frame();
  const ms = performance.now() - t0;
  // Where the time went: the longest reply the page took after the click (the page list), from
  // its request to its last byte.
  const replies = performance
    .getEntriesByType("resource")
    .filter((e) => e.startTime >= t0 && /\/__(replies\/|ipc)/.test(e.name))
    .sort((a, b) => b.responseEnd - b.startTime - (a.responseEnd - a.startTime));
  const reply = replies.length ? { from: replies[0].startTime - t0, to: replies[0].responseEnd - t0 } : null;
  return { ms, elements: document.getElementsByTagName("*").length, reply };
}

// Scrolls the list 120 pixels a frame, 200 frames each from its top, its middle and its end:
// the time between frames.
async function scroll() {
  const s = document.querySelector(".sidebar-list");
  const gaps = [];
  for (const at of [0, 0.5, 1]) {
    s.scrollTop = (s.scrollHeight - s.clientHeight) * at;
    const dir = at === 1 ? -1 : 1;
    await frame();
    await frame();
    let last = await frame();
    for (let i = 0; i < 200; i++) {
      s.scrollTop += dir * 120;
      const t = await frame();
      gaps.push(t - last);
      last = t;
    }
  }
  return gaps;
}

// The side bar marks its rows busy while only the first screen of them is there.
const wholeListIn = () => !document.querySelector(".sidebar-list nav[aria-busy=true]");

// A scroll begun at the first screen, while the rest of the list arrives: its frames, and when the
// whole list was in (milliseconds after Unlock, -1 if it came before the first screen was seen).
async function arrivingFrames() {
  const whole = () => (wholeListIn() ? performance.now() - globalThis.benchUnlockedAt : null);
  if (wholeListIn()) return { gaps: [], wholeMs: -1 };
  let wholeMs = null;
  const watch = (async () => {
    while (wholeMs === null) {
      wholeMs = whole();
      await frame();
    }
  })();
  const gaps = await scroll();
  if (wholeMs === null) await until(() => wholeListIn(), 600000);
  await watch;
  return { gaps, wholeMs };
}

// The whole list's scroll: once every row is in, as a person scrolls a list that is there.
async function scrollFrames() {
  if (!(await until(wholeListIn, 600000))) return { error: "the whole list never came" };
  return scroll();
}

// The list scrolled to its end and its last page opened: that page's title is its heading. The
// list's last page is worked out from the listing (its folder the last with pages).
async function lastPage() {
  const [pages, folders] = await Promise.all([window.nuvrel.invoke("list_pages"), window.nuvrel.invoke("list_folders")]);
  let want = null;
  for (const f of folders) {
    const mine = pages.filter((p) => p.meta.folder === f && !p.meta.archived);
    if (mine.length) want = mine[mine.length - 1].meta.title;
  }
  const s = document.querySelector(".sidebar-list");
  s.scrollTop = s.scrollHeight;
  for (let i = 0; i < 5; i++) await frame();
  const rows = [...document.querySelectorAll(".sidebar-list nav li button")];
  const last = rows.reduce((a, b) => (b.getBoundingClientRect().top > a.getBoundingClientRect().top ? b : a));
  const title = (last.querySelector(".title") ?? last.childNodes[0]).textContent.replace(/^🔒 /, "");
  last.click();
  const head = await until(() => document.querySelector(".page-head h2")?.textContent === title, 60000);
  return { want, title, opened: !!head, listed: pages.length };
}
