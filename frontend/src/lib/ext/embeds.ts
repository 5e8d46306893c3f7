// Embed lines "@[type](url)": a frame only for https addresses whose host is, or lies under,
// one of the allowed hosts, so a look-alike such as "youtube.com.evil.example" is refused.
import { FRAME_POLICY, type Builder, type Markup } from "./markup";
import ORIGINS from "./embed-origins.json";

// The build names the same hosts, and what lies under them, as the window policy's frame sources.
export const EMBED_ORIGINS: readonly string[] = ORIGINS;
const HOSTS = EMBED_ORIGINS.map((o) => new URL(o).hostname);

export const EMBED_LINE = /^@\[(\w+)\]\((\S+)\)$/;
export const BLOCKED = "Embed blocked: origin not in allowlist";

export function allowedUrl(raw: string): URL | null {
  let u: URL;
  try {
    u = new URL(raw);
  } catch {
    return null;
  }
  // A port of its own is one the policy's frame sources do not name.
  if (u.protocol !== "https:" || u.username || u.password || u.port) return null;
  const host = u.hostname.toLowerCase();
  return HOSTS.some((h) => host === h || host.endsWith("." + h)) ? u : null;
}

// The address the frame loads, or null when the line is blocked.
export function embedSource(type: string, raw: string): string | null {
  const u = allowedUrl(raw);
  if (!u) return null;
  const t = type.toLowerCase();
  if ((t === "youtube" || t === "video") && !u.pathname.includes("/embed/")) {
    const id = u.searchParams.get("v") ?? /^\/shorts\/([\w-]+)/.exec(u.pathname)?.[1];
    if (id && /^[\w-]+$/.test(id)) return `https://www.youtube.com/embed/${id}`;
  }
  if (t === "vimeo") {
    const id = /\/(\d+)(?:\/|$)/.exec(u.pathname)?.[1];
    if (id) return `https://player.vimeo.com/video/${id}`;
  }
  if (t === "spotify") {
    const m = /^\/(?:embed\/)?(track|album|playlist)\/(\w+)/.exec(u.pathname);
    if (m) return `https://open.spotify.com/embed/${m[1]}/${m[2]}`;
  }
  return u.href;
}

export function embedMarkup(b: Builder, type: string, raw: string): Markup {
  const src = embedSource(type, raw);
  if (!src) return b.el("div", { class: "embed-blocked", role: "note" }, `⚠️ ${BLOCKED}`);
  return b.el("div", { class: "embed" }, b.el("iframe", { src, title: `${type} embed`, ...FRAME_POLICY, allowfullscreen: "", allow: "fullscreen" }));
}
