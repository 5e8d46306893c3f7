// Attachment rules of the page view: which links name attachments, the reference a new
// attachment gets, and the transform settings sent with a picture.
import { hiddenRegions, walkBody } from "./blocks";

export const ATTACHABLE = ["png", "jpg", "jpeg", "gif", "webp", "svg", "pdf"] as const;
export const RASTER = ["png", "jpg", "jpeg", "gif", "webp"] as const;
const MIME_EXT: Record<string, string> = {
  "image/png": "png",
  "image/jpeg": "jpg",
  "image/gif": "gif",
  "image/webp": "webp",
  "image/svg+xml": "svg",
  "application/pdf": "pdf",
};

export const isAttachable = (ext: string) => (ATTACHABLE as readonly string[]).includes(ext);
export const isRaster = (ext: string) => (RASTER as readonly string[]).includes(ext);

// The text after the last "." of a file name, lowercased; none for "name" or ".hidden".
export function extensionOf(name: string): string {
  const base = name.slice(Math.max(name.lastIndexOf("/"), name.lastIndexOf("\\")) + 1);
  const dot = base.lastIndexOf(".");
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : "";
}

// A picked or pasted file's type: its name's extension, else its MIME type's.
export function fileExtension(name: string, mime: string): string {
  const ext = extensionOf(name);
  if (isAttachable(ext)) return ext;
  return MIME_EXT[mime.toLowerCase()] ?? ext;
}

// The md path form the back end accepts: _media/NAME, NAME without "/" or "\" and not hidden,
// with an attachable extension.
export function isMediaPath(src: string): boolean {
  if (!src.startsWith("_media/")) return false;
  const name = src.slice(7);
  return !!name && !name.startsWith(".") && !/[/\\]/.test(name) && isAttachable(extensionOf(name));
}

// The attachments a page links, in order of first use: "](" + md path + ")" or + " " (a title
// follows), as the back end's reference search reads them, outside secret blocks.
export function mediaRefs(body: string): string[] {
  const lines = walkBody(body);
  const roles = hiddenRegions(lines);
  const text = lines.filter((_l, i) => roles[i] === "visible").map((l) => l.text).join("\n");
  const out: string[] = [];
  for (const m of text.matchAll(/\]\((_media\/[^)\s]+)(?=[) ])/g)) if (isMediaPath(m[1]) && !out.includes(m[1])) out.push(m[1]);
  return out;
}

const escText = (s: string) => s.replace(/[\\[\]]/g, (c) => `\\${c}`);

// The markdown a new attachment is linked with: pictures as images, documents as links.
export function mediaReference(mdPath: string, fileName: string): string {
  const ext = extensionOf(mdPath);
  const dot = fileName.lastIndexOf(".");
  const label = escText((dot > 0 ? fileName.slice(0, dot) : fileName).replace(/[\r\n]+/g, " ").trim());
  return ext === "pdf" ? `[${label || "document"}.pdf](${mdPath})` : `![${label}](${mdPath})`;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export interface Transform {
  format: "original" | "png" | "jpeg" | "webp" | "gif";
  percent: string; // blank: no scaling by percent
  width: string; // blank: keep the width (or follow the height)
  height: string;
  rotation: 0 | 90 | 180 | 270;
  quality: number;
}
export const NO_TRANSFORM: Transform = { format: "original", percent: "", width: "", height: "", rotation: 0, quality: 85 };

const whole = (s: string): number | null => (/^\d+$/.test(s.trim()) ? Number(s.trim()) : null);

// The `params` record of the transform commands; blank or non-numeric sizes are absent.
export function transformParams(t: Transform) {
  return {
    format: t.format,
    width: whole(t.width),
    height: whole(t.height),
    percent: whole(t.percent),
    rotation: t.rotation,
    quality: Math.max(0, Math.min(100, Math.round(t.quality))),
  };
}

// Nothing asked of the picture: it is stored byte for byte, as picked.
export function isIdentity(t: Transform): boolean {
  const p = transformParams(t);
  return p.format === "original" && p.width === null && p.height === null && (p.percent === null || p.percent >= 100) && p.rotation === 0;
}
