// The window framework's own commands that window "main" may call.
import { invoke, listen, type Unlisten } from "./transport";

export const app = {
  getName: () => invoke<string>("plugin:app|name"),
  getVersion: () => invoke<string>("plugin:app|version"),
  getIdentifier: () => invoke<string>("plugin:app|identifier"),
};

const win = (action: string, args: Record<string, unknown> = {}) =>
  invoke<unknown>(`plugin:window|${action}`, { label: "main", ...args });

// A close request from the window manager; the window stays until the page destroys it.
export const CLOSE_REQUESTED = "nuvrel://close-requested";

export interface PhysicalMonitor {
  position: { x: number; y: number };
  size: { width: number; height: number };
  scaleFactor: number;
}

export const mainWindow = {
  minimize: () => win("minimize"),
  maximize: () => win("maximize"),
  unmaximize: () => win("unmaximize"),
  toggleMaximize: () => win("internal_toggle_maximize"),
  isMaximized: () => win("is_maximized") as Promise<boolean>,
  close: () => win("close"),
  destroy: () => win("destroy"),
  setFullscreen: (value: boolean) => win("set_fullscreen", { value }),
  setSize: (width: number, height: number) => win("set_size", { value: { Logical: { width, height } } }),
  setPosition: (x: number, y: number) => win("set_position", { value: { Logical: { x, y } } }),
  availableMonitors: () => win("available_monitors") as Promise<PhysicalMonitor[]>,
  scaleFactor: () => win("scale_factor") as Promise<number>,
  innerSize: () => win("inner_size") as Promise<{ width: number; height: number }>,
  outerPosition: () => win("outer_position") as Promise<{ x: number; y: number }>,
  // The window waits for the page only while the page has said it listens.
  onCloseRequested: async (handler: () => void): Promise<Unlisten> => {
    const off = await listen(CLOSE_REQUESTED, handler);
    let id: number | null = null;
    try {
      id = await invoke<number>("plugin:event|listen", {
        event: CLOSE_REQUESTED,
        target: { kind: "Window", label: "main" },
        handler: 0,
      });
    } catch {
      // No window here (the dev host): nothing will ask to close.
    }
    return () => {
      off();
      if (id !== null) invoke("plugin:event|unlisten", { event: CLOSE_REQUESTED, eventId: id }).catch(() => {});
    };
  },
};

export const clipboard = {
  writeText: (text: string) => invoke<null>("plugin:clipboard-manager|write_text", { text }),
  readText: () => invoke<string>("plugin:clipboard-manager|read_text"),
};

export const dialog = {
  openFolder: (title: string) =>
    invoke<string | null>("plugin:dialog|open", { options: { directory: true, multiple: false, title } }),
  openFile: (title: string, filters?: { name: string; extensions: string[] }[]) =>
    invoke<string | null>("plugin:dialog|open", { options: { directory: false, multiple: false, title, filters } }),
  save: (title: string, defaultPath: string) =>
    invoke<string | null>("plugin:dialog|save", { options: { title, defaultPath } }),
};

export const updater = {
  check: <T = unknown>() => invoke<T>("plugin:updater|check"),
  downloadAndInstall: (rid: number) => invoke<null>("plugin:updater|download_and_install", { rid }),
};

export const appProcess = {
  restart: () => invoke<null>("plugin:process|restart"),
};
