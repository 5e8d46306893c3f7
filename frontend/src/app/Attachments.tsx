// Attachments of the open page: attaching a picture or PDF (picked, uploaded, pasted or
// dropped), with a preview of the picture's transform and the choice to seal it; the page's
// attachments with seal, export and delete; and the vault's total.
import { useEffect, useMemo, useRef, useState } from "react";
import { call, commands, type CommandArgs, type CommandName } from "../ipc/commands";
import { clipboard, dialog } from "../ipc/builtins";
import { ATTACHABLE, NO_TRANSFORM, fileExtension, isIdentity, isRaster, mediaRefs, sizeText, transformParams, type Transform } from "../lib/media";
import { errorText } from "../lib/rules";
import "./attachments.css";

export interface MediaInfo {
  rel_path: string;
  md_path: string;
  abs_path: string;
  size: number;
  sealed: boolean;
}
interface MediaDataUrl {
  data_url: string;
  sealed: boolean;
  size: number;
  name: string;
  ext: string;
  rel_path: string;
  md_path: string;
}
interface TransformPreview {
  original_width: number;
  original_height: number;
  original_size: number;
  original_format: string;
  output_width: number;
  output_height: number;
  output_size: number;
  preview_data_url: string;
}
export type Source =
  | { kind: "path"; path: string; name: string; ext: string; size: number }
  | { kind: "bytes"; bytes: Uint8Array; name: string; ext: string; size: number };

export async function sourceOfFile(f: File): Promise<Source> {
  const bytes = new Uint8Array(await f.arrayBuffer());
  return { kind: "bytes", bytes, name: f.name || "pasted", ext: fileExtension(f.name, f.type), size: bytes.length };
}

const FORMATS: [Transform["format"], string][] = [["original", "Keep format"], ["png", "PNG"], ["jpeg", "JPEG"], ["webp", "WebP"], ["gif", "GIF"]];

export function AttachDialog({ folder, initial, sealDefault, onAttached, onClose }: {
  folder: string;
  initial: Source | null;
  sealDefault: boolean;
  onAttached(info: MediaInfo, fileName: string): void;
  onClose(): void;
}) {
  const [source, setSource] = useState<Source | null>(initial);
  const [t, setT] = useState<Transform>(NO_TRANSFORM);
  const [seal, setSeal] = useState(sealDefault);
  const [preview, setPreview] = useState<TransformPreview | null>(null);
  const [err, setErr] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const seq = useRef(0);
  const data = useMemo(() => (source?.kind === "bytes" ? Array.from(source.bytes) : null), [source]);
  const raster = !!source && isRaster(source.ext);
  const params = transformParams(t);

  const pick = async () => {
    setErr(null);
    try {
      const path = await dialog.openFile("Attach a file", [{ name: "Pictures and PDF documents", extensions: [...ATTACHABLE] }]);
      if (!path) return;
      const st = await commands.stat_source_file<{ name: string; ext: string; size: number }>({ sourcePath: path });
      setSource({ kind: "path", path, ...st });
    } catch (e) {
      setErr(errorText(e));
    }
  };

  // Each change of the settings asks for a new preview; only the newest answer counts.
  useEffect(() => {
    setPreview(null);
    if (!source || !raster) return;
    const n = ++seq.current;
    const call =
      source.kind === "path"
        ? commands.preview_image_transform<TransformPreview>({ sourcePath: source.path, params })
        : commands.preview_image_transform_bytes<TransformPreview>({ data, extension: source.ext, params });
    call.then(
      (p) => n === seq.current && (setPreview(p), setErr(null)),
      (e) => n === seq.current && setErr(errorText(e)),
    );
  }, [source, raster, data, JSON.stringify(params)]); // eslint-disable-line react-hooks/exhaustive-deps

  const attach = async () => {
    if (!source) return;
    setBusy(true);
    setErr(null);
    try {
      const transform = raster && !isIdentity(t);
      let info: MediaInfo;
      if (source.kind === "path")
        info = transform
          ? await commands.process_and_save_media<MediaInfo>({ folder, sourcePath: source.path, params, encrypt: seal })
          : await commands.save_media_from_path<MediaInfo>({ folder, sourcePath: source.path, encrypt: seal });
      else
        info = transform
          ? await commands.process_and_save_media_bytes<MediaInfo>({ folder, data, extension: source.ext, params, encrypt: seal })
          : await commands.save_media<MediaInfo>({ folder, data, extension: source.ext, encrypt: seal });
      onAttached(info, source.name);
    } catch (e) {
      setErr(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const set = (p: Partial<Transform>) => setT((x) => ({ ...x, ...p }));
  const jpeg = t.format === "jpeg" || (t.format === "original" && (source?.ext === "jpg" || source?.ext === "jpeg"));
  return (
    <div className="backdrop" onKeyDown={(e) => e.key === "Escape" && onClose()}>
      <div role="dialog" aria-modal="true" aria-labelledby="attach-title" className="dialog attach">
        <h2 id="attach-title">Attach a file</h2>
        <div className="row">
          <button onClick={() => void pick()}>Choose file…</button>
          <label className="upload">
            Upload from this computer
            <input
              type="file"
              aria-label="Upload from this computer"
              accept={ATTACHABLE.map((e) => `.${e}`).join(",")}
              onChange={(e) => {
                const f = e.target.files?.[0];
                if (f) sourceOfFile(f).then(setSource, (x) => setErr(errorText(x)));
              }}
            />
          </label>
        </div>
        {source && (
          <p data-testid="attach-source">
            <strong>{source.name}</strong> <span className="muted">{sizeText(source.size)}</span>
            {!raster && <span className="muted"> · stored as it is</span>}
          </p>
        )}
        {raster && (
          <fieldset className="transform">
            <label>
              Format
              <select value={t.format} onChange={(e) => set({ format: e.target.value as Transform["format"] })}>
                {FORMATS.map(([v, name]) => (
                  <option key={v} value={v}>{name}</option>
                ))}
              </select>
            </label>
            <label>
              Scale (%)
              <input inputMode="numeric" placeholder="100" value={t.percent} onChange={(e) => set({ percent: e.target.value })} />
            </label>
            <label>
              Width (px)
              <input inputMode="numeric" disabled={!!params.percent} value={t.width} onChange={(e) => set({ width: e.target.value })} />
            </label>
            <label>
              Height (px)
              <input inputMode="numeric" disabled={!!params.percent} value={t.height} onChange={(e) => set({ height: e.target.value })} />
            </label>
            <label>
              Rotate
              <select value={t.rotation} onChange={(e) => set({ rotation: Number(e.target.value) as Transform["rotation"] })}>
                <option value={0}>No rotation</option>
                <option value={90}>90° clockwise</option>
                <option value={180}>180°</option>
                <option value={270}>90° counter-clockwise</option>
              </select>
            </label>
            {jpeg && (
              <label>
                JPEG quality
                <input type="number" min={1} max={100} value={t.quality} onChange={(e) => set({ quality: Number(e.target.value) || 0 })} />
              </label>
            )}
          </fieldset>
        )}
        {preview && (
          <div className="transform-preview" data-testid="transform-preview">
            <img src={preview.preview_data_url} alt="Preview of the attachment" />
            <small>
              {preview.original_width} × {preview.original_height}, {sizeText(preview.original_size)} ({preview.original_format}) → {preview.output_width} ×{" "}
              {preview.output_height}, {sizeText(preview.output_size)}
              {isIdentity(t) ? " · the original is kept" : ""}
            </small>
          </div>
        )}
        <label className="check">
          <input type="checkbox" checked={seal} onChange={(e) => setSeal(e.target.checked)} /> Seal (encrypt the file in the vault)
        </label>
        {err && (
          <p role="alert" className="error">
            {err}
          </p>
        )}
        <div className="row">
          <button className="primary" disabled={!source || busy} onClick={() => void attach()}>
            {busy ? "Attaching..." : "Attach"}
          </button>
          <button onClick={onClose}>Cancel</button>
        </div>
      </div>
    </div>
  );
}

// The page's attachments, as its text links them.
export function Attachments({ folder, pagePath, text, version, onChanged, onError }: {
  folder: string;
  pagePath: string;
  text: string;
  version: number;
  onChanged(): void;
  onError(e: unknown): void;
}) {
  const refs = useMemo(() => mediaRefs(text), [text]);
  if (!refs.length) return null;
  return (
    <section className="attachments" aria-label="Attachments">
      <h3>Attachments</h3>
      <ul>
        {refs.map((r) => (
          <AttachmentRow key={`${folder}/${r}`} folder={folder} mdPath={r} pagePath={pagePath} version={version} onChanged={onChanged} onError={onError} />
        ))}
      </ul>
      <MediaUsage version={version} onError={onError} />
    </section>
  );
}

function AttachmentRow({ folder, mdPath, pagePath, version, onChanged, onError }: {
  folder: string;
  mdPath: string;
  pagePath: string;
  version: number;
  onChanged(): void;
  onError(e: unknown): void;
}) {
  const [info, setInfo] = useState<MediaDataUrl | null>(null);
  const [missing, setMissing] = useState<string | null>(null);
  const [refs, setRefs] = useState<{ pages: string[]; unchecked_encrypted: number } | null>(null);
  const [confirm, setConfirm] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const relPath = `${folder.trim()}/${mdPath}`;

  useEffect(() => {
    let live = true;
    commands.read_media_data_url<MediaDataUrl>({ folder, mdPath, includeData: false }).then(
      (i) => live && (setInfo(i), setMissing(null)),
      (e) => live && (setInfo(null), setMissing(errorText(e))),
    );
    commands.media_references<{ pages: string[]; unchecked_encrypted: number }>({ folder, mdPath }).then(
      (r) => live && setRefs(r),
      () => live && setRefs(null),
    );
    return () => {
      live = false;
    };
  }, [folder, mdPath, version]);

  const act = async <N extends CommandName>(cmd: N, args: CommandArgs[N], done?: string) => {
    try {
      await call(cmd, args);
      setNote(done ?? null);
      onChanged();
    } catch (e) {
      onError(e);
    }
  };
  const exportIt = async () => {
    try {
      const dest = await dialog.save("Export attachment", info?.name ?? mdPath.slice(7));
      if (!dest) return;
      await commands.export_media({ relPath, destPath: dest });
      setNote("Exported.");
    } catch (e) {
      onError(e);
    }
  };
  // Where the file lies on disk, for another program to open.
  const copyPath = async () => {
    try {
      const path = await commands.resolve_media_path<string>({ folder, mdPath });
      await clipboard.writeText(path);
      setNote(`Path copied: ${path}`);
    } catch (e) {
      onError(e);
    }
  };
  const others = refs?.pages.filter((p) => p !== pagePath) ?? [];
  return (
    <li className="attachment" data-media={mdPath}>
      <div className="row">
        <span className="grow">
          {info?.ext === "pdf" ? "📄" : "🖼"} {info?.name ?? mdPath.slice(7)}{" "}
          {info && <small className="muted">{sizeText(info.size)}</small>} {info?.sealed && <span className="badge">🔒 Sealed</span>}
          {missing && <small className="error"> {missing}</small>}
        </span>
        {info && (
          <button onClick={() => void act("set_media_sealed", { relPath, encrypt: !info.sealed }, info.sealed ? "Unsealed." : "Sealed.")}>
            {info.sealed ? "Unseal" : "Seal"}
          </button>
        )}
        {info && <button onClick={() => void exportIt()}>Export</button>}
        {info && <button onClick={() => void copyPath()}>Copy path</button>}
        {info && <button onClick={() => setConfirm(true)}>Delete</button>}
      </div>
      {(others.length > 0 || (refs?.unchecked_encrypted ?? 0) > 0) && (
        <small className="muted">
          {others.length > 0 && `Also linked from ${others.join(", ")}. `}
          {(refs?.unchecked_encrypted ?? 0) > 0 && `${refs!.unchecked_encrypted} encrypted page${refs!.unchecked_encrypted === 1 ? "" : "s"} of this folder not checked.`}
        </small>
      )}
      {note && <small role="status"> {note}</small>}
      {confirm && (
        <div className="confirm">
          <span>Delete this attachment{others.length ? ` (it is also linked from ${others.length} other page${others.length === 1 ? "" : "s"})` : ""}?</span>
          <button className="danger" onClick={() => void act("delete_media", { relPath }, "Deleted.").then(() => setConfirm(false))}>
            Yes, Delete
          </button>
          <button onClick={() => setConfirm(false)}>Cancel</button>
        </div>
      )}
    </li>
  );
}

export function MediaUsage({ version = 0, onError }: { version?: number; onError(e: unknown): void }) {
  const [usage, setUsage] = useState<{ files: number; bytes: number } | null>(null);
  useEffect(() => {
    let live = true;
    commands.media_usage<{ files: number; bytes: number }>().then((u) => live && setUsage(u), (e) => live && onError(e));
    return () => {
      live = false;
    };
  }, [version]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!usage) return null;
  return (
    <p className="muted media-usage" data-testid="media-usage">
      Attachments in the vault: {usage.files} file{usage.files === 1 ? "" : "s"}, {sizeText(usage.bytes)}
    </p>
  );
}
