// The one road between the interface and the back end: named commands with JSON arguments
// (or a byte payload) answered once, and events pushed by the back end.
//
// In the desktop window the page is served from nuvrel://localhost/ and a bridge living in a
// script world of its own relays messages posted to this window; in a browser against the dev
// host the same calls go over HTTP with the run's token.

export type Unlisten = () => void;
export interface BackendEvent<T = unknown> {
  event: string;
  payload: T;
}
type Handler = (e: BackendEvent<any>) => void;

interface Reply {
  ok: boolean;
  value: unknown;
}

interface Channel {
  send(message: string): Promise<Reply>;
}

const listeners = new Map<string, Set<Handler>>();

function deliver(event: string, payload: unknown): void {
  for (const h of [...(listeners.get(event) ?? [])]) {
    try {
      h({ event, payload });
    } catch (err) {
      console.error(err);
    }
  }
}

// A long reply is not sent in the message: the window holds it and names where to fetch it,
// once, so its bytes come to this page as they are, with no copy made on the way.
async function heldReply(url: string): Promise<Reply> {
  try {
    const res = await fetch(url);
    if (!res.ok) return { ok: false, value: "invalid reply" };
    return JSON.parse(new TextDecoder().decode(await res.arrayBuffer()));
  } catch {
    return { ok: false, value: "invalid reply" };
  }
}

function desktopChannel(): Channel {
  const pending = new Map<number, (r: Reply | Promise<Reply>) => void>();
  let next = 1;
  window.addEventListener("message", (e: MessageEvent) => {
    if (e.source !== window) return;
    const d = e.data;
    if (!d || typeof d !== "object") return;
    if (d.nuvrel === "reply") {
      const done = pending.get(d.id);
      if (!done) return;
      pending.delete(d.id);
      const r = typeof d.reply === "string" ? JSON.parse(d.reply) : null;
      done(typeof r?.fetch === "string" ? heldReply(r.fetch) : r && typeof r.ok === "boolean" ? r : { ok: false, value: "invalid reply" });
    } else if (d.nuvrel === "event" && typeof d.event === "string") {
      deliver(d.event, typeof d.payload === "string" ? JSON.parse(d.payload) : null);
    }
  });
  return {
    send(message) {
      const id = next++;
      return new Promise<Reply>((resolve) => {
        pending.set(id, resolve);
        window.postMessage({ nuvrel: "call", id, message }, "*");
      });
    },
  };
}

const TOKEN_KEY = "nuvrel-devhost-token";

function devhostToken(): string {
  const fromUrl = new URLSearchParams(location.search).get("token");
  if (fromUrl) {
    sessionStorage.setItem(TOKEN_KEY, fromUrl);
    return fromUrl;
  }
  return sessionStorage.getItem(TOKEN_KEY) ?? "";
}

function devhostChannel(): Channel {
  const token = devhostToken();
  const stream = new EventSource(`/__events?token=${encodeURIComponent(token)}`);
  stream.onmessage = (m) => {
    const d = JSON.parse(m.data);
    if (d && typeof d.event === "string") deliver(d.event, d.payload ?? null);
  };
  return {
    async send(message) {
      const res = await fetch("/__ipc", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Nuvrel-Token": token },
        body: message,
      });
      if (!res.ok) return { ok: false, value: `request failed: ${res.status}` };
      return (await res.json()) as Reply;
    },
  };
}

let channel: Channel | undefined;
function current(): Channel {
  channel ??= location.protocol === "nuvrel:" ? desktopChannel() : devhostChannel();
  return channel;
}

function base64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export type Args = Record<string, unknown> | Uint8Array | ArrayBuffer;

// Resolves with the command's result; rejects with the error text the back end replied.
export async function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  let message: string;
  if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
    const bytes = args instanceof Uint8Array ? args : new Uint8Array(args);
    message = JSON.stringify({ cmd, bytes: base64(bytes) });
  } else {
    message = JSON.stringify({ cmd, args });
  }
  const reply = await current().send(message);
  if (!reply.ok) throw reply.value;
  return reply.value as T;
}

// Calls `handler` for each back-end event of that name until the returned function is called.
export async function listen<T = unknown>(event: string, handler: (e: BackendEvent<T>) => void): Promise<Unlisten> {
  current();
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const h = handler as Handler;
  set.add(h);
  return () => {
    listeners.get(event)?.delete(h);
  };
}
