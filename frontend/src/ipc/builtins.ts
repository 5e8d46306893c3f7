// The window framework's own commands that window "main" may call.
import { invoke } from "./transport";

export const app = {
  getName: () => invoke<string>("plugin:app|name"),
  getVersion: () => invoke<string>("plugin:app|version"),
  getIdentifier: () => invoke<string>("plugin:app|identifier"),
};

const win = (action: string, args: Record<string, unknown> = {}) =>
  invoke<unknown>(`plugin:window|${action}`, { label: "main", ...args });

export const mainWindow = {
  minimize: () => win("minimize"),
  maximize: () => win("maximize"),
  unmaximize: () => win("unmaximize"),
  toggleMaximize: () => win("internal_toggle_maximize"),
  isMaximized: () => win("is_maximized") as Promise<boolean>,
  close: () => win("close"),
  setFullscreen: (value: boolean) => win("set_fullscreen", { value }),
};
