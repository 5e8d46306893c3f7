// The window framework's own commands that window "main" may call.
import { invoke } from "./transport";

export const app = {
  getName: () => invoke<string>("plugin:app|name"),
  getVersion: () => invoke<string>("plugin:app|version"),
  getIdentifier: () => invoke<string>("plugin:app|identifier"),
};

const win = (action: string, args: Record<string, unknown> = {}) =>
  invoke<unknown>(`plugin:window|${action}`, { label: "main", ...args });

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
};

export const clipboard = {
  writeText: (text: string) => invoke<null>("plugin:clipboard-manager|write_text", { text }),
  readText: () => invoke<string>("plugin:clipboard-manager|read_text"),
};

export const dialog = {
  openFolder: (title: string) =>
    invoke<string | null>("plugin:dialog|open", { options: { directory: true, multiple: false, title } }),
  openFile: (title: string, filters: { name: string; extensions: string[] }[]) =>
    invoke<string | null>("plugin:dialog|open", { options: { directory: false, multiple: false, title, filters } }),
  save: (title: string, defaultPath: string) =>
    invoke<string | null>("plugin:dialog|save", { options: { title, defaultPath } }),
};
