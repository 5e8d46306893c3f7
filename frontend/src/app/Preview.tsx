// The rendered page: markdown-it with raw HTML off and the enabled extensions, every output
// held to DOMPurify. Secret blocks are shown as cards elsewhere and never rendered here.
import { useEffect, useMemo, useRef, useState } from "react";
import { renderMarkdown } from "../lib/markdown";
import { enabledExtensions } from "../lib/ext/registry";
import { drawBlocks } from "./drawn";
import { Presenter } from "./Presenter";
import { useVault } from "./vault";
import "./extras.css";

export function Preview({ text, fontSize, onWikiLink }: { text: string; fontSize: number; onWikiLink?(title: string): void }) {
  const setting = useVault().config?.markdown_extensions;
  const on = useMemo(() => enabledExtensions(setting), [setting]);
  const html = useMemo(() => renderMarkdown(text, on), [text, on]);
  const ref = useRef<HTMLElement>(null);
  const [presenting, setPresenting] = useState(false);
  useEffect(() => {
    if (ref.current) void drawBlocks(ref.current, on);
  }, [html, on]);
  const click = (e: React.MouseEvent) => {
    const el = e.target as HTMLElement;
    const wiki = el.closest<HTMLElement>("a[data-wikilink]");
    if (wiki) {
      e.preventDefault();
      onWikiLink?.(wiki.dataset.wikilink ?? "");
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
