// The rendered page: markdown-it with raw HTML off and the enabled extensions, every output
// held to DOMPurify. Secret blocks are shown as cards elsewhere and never rendered here.
// Attached pictures are shown from data URLs (an SVG only ever as an <img>); documents as cards.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { commands } from "../ipc/commands";
import { esc, renderMarkdown, type ImageHook } from "../lib/markdown";
import { extensionOf, isMediaPath, mediaRefs } from "../lib/media";
import { errorText } from "../lib/rules";
import { enabledExtensions } from "../lib/ext/registry";
import { drawBlocks } from "./drawn";
import { Presenter } from "./Presenter";
import { useVault } from "./vault";
import "./extras.css";

interface Loaded {
  version: number;
  url?: string;
  error?: string;
}

const decoded = (src: string) => {
  try {
    return decodeURI(src);
  } catch {
    return src;
  }
};

const keep = (m: Map<string, Loaded>, key: string, v: Loaded) => ((m.get(key)?.version ?? -1) > v.version ? m : new Map(m).set(key, v));

// The page's attached pictures, read (and opened when sealed) once per change of the
// attachments; pictures the page no longer links are let go.
function useAttachedImages(text: string, folder: string | undefined, version: number): (mdPath: string) => Loaded | undefined {
  const [loaded, setLoaded] = useState(new Map<string, Loaded>());
  const asked = useRef(new Set<string>());
  const refs = useMemo(() => mediaRefs(text).filter((r) => extensionOf(r) !== "pdf"), [text]);
  useEffect(() => {
    if (folder === undefined) return;
    const want = new Set(refs.map((r) => `${folder}\n${r}`));
    setLoaded((m) => ([...m.keys()].every((k) => want.has(k)) ? m : new Map([...m].filter(([k]) => want.has(k)))));
    for (const a of [...asked.current]) if (!want.has(a.slice(0, a.lastIndexOf("\n")))) asked.current.delete(a);
    for (const mdPath of refs) {
      const key = `${folder}\n${mdPath}`;
      if (asked.current.has(`${key}\n${version}`)) continue;
      asked.current.add(`${key}\n${version}`);
      commands.read_media_data_url<{ data_url: string }>({ folder, mdPath, includeData: true }).then(
        (r) => setLoaded((m) => keep(m, key, { version, url: r.data_url })),
        (e) => setLoaded((m) => keep(m, key, { version, error: errorText(e) })),
      );
    }
  }, [refs, folder, version]);
  return useCallback((mdPath: string) => loaded.get(`${folder}\n${mdPath}`), [loaded, folder]);
}

export function Preview({ text, fontSize, onWikiLink, folder, mediaVersion = 0, onMediaLink, present = 0 }: {
  text: string;
  fontSize: number;
  onWikiLink?(title: string): void;
  folder?: string; // the page's folder, whose attachments its images name
  mediaVersion?: number; // a new value reads the attachments again
  onMediaLink?(mdPath: string): void;
  // Counts the page menu's Present; each new count starts the presentation.
  present?: number;
}) {
  const setting = useVault().config?.markdown_extensions;
  const on = useMemo(() => enabledExtensions(setting), [setting]);
  const images = useAttachedImages(text, folder, mediaVersion);
  const hook = useMemo<ImageHook | undefined>(() => {
    if (folder === undefined) return undefined;
    return (src, alt) => {
      const path = decoded(src);
      if (!isMediaPath(path)) return undefined;
      const attr = `data-media="${esc(path)}"`;
      if (extensionOf(path) === "pdf") return `<a href="#" class="attachment-card" ${attr}>📄 ${esc(alt || path.slice(7))}</a>`;
      const m = images(path);
      if (m?.url) return `<img src="${esc(m.url)}" alt="${esc(alt)}" class="attached-image" ${attr}>`;
      if (m?.error) return `<span class="attachment-missing" ${attr}>⚠ ${esc(alt || path.slice(7))}: ${esc(m.error)}</span>`;
      return `<span class="attachment-loading" ${attr}>${esc(alt || path.slice(7))}</span>`;
    };
  }, [folder, images]);
  const html = useMemo(() => renderMarkdown(text, on, hook), [text, on, hook]);
  const ref = useRef<HTMLElement>(null);
  const [presenting, setPresenting] = useState(false);
  useEffect(() => {
    if (ref.current) void drawBlocks(ref.current, on);
  }, [html, on]);
  const seen = useRef(present);
  useEffect(() => {
    if (present !== seen.current) setPresenting(true);
    seen.current = present;
  }, [present]);
  const click = (e: React.MouseEvent) => {
    const el = e.target as HTMLElement;
    const wiki = el.closest<HTMLElement>("a[data-wikilink]");
    const media = el.closest<HTMLElement>("a[data-media], a[href^='_media/']");
    if (wiki) {
      e.preventDefault();
      onWikiLink?.(wiki.dataset.wikilink ?? "");
    } else if (media) {
      // An attachment is never opened in the page's place.
      e.preventDefault();
      const path = decoded(media.dataset.media ?? media.getAttribute("href") ?? "");
      if (isMediaPath(path)) onMediaLink?.(path);
    } else if (el.closest("button[data-present]")) {
      setPresenting(true);
    }
  };
  return (
    <>
      <article ref={ref} className="preview" style={{ fontSize }} data-testid="preview" onClick={click} dangerouslySetInnerHTML={{ __html: html }} />
      {presenting && ref.current && <Presenter root={ref.current} onExit={() => setPresenting(false)} />}
    </>
  );
}
