// The names of the settings sections, the utilities, the activity panels and the markdown
// extensions, in the order they are shown.
export const SETTINGS_SECTIONS = [
  "General", "Editor", "Extensions", "Integrations", "Agent Memory", "Security", "Passkeys",
  "Account & Sync", "Import / Export", "Utilities", "Activity", "Automation", "About",
] as const;
export type SettingsSection = (typeof SETTINGS_SECTIONS)[number];

export const UTILITIES = [
  "Vault Statistics", "Password Health", "Duplicate Finder", "Consolidate", "Tag Manager", "Breach Check", "Trash", "Version History",
] as const;

export const ACTIVITY = ["Share Log", "Usage", "Devices", "Vault Stats", "Security Alerts", "Automation Rules", "Templates"] as const;

export const EXTENSIONS = [
  "math", "mermaid", "callouts", "wikilinks", "footnotes", "chemical", "graphviz", "charts", "timelines",
  "music", "embeds", "kanban", "spreadsheets", "toc", "presentations",
] as const;

// The stored map laid over the defaults, in which every extension is on.
export function extensionsOn(stored: unknown): Record<(typeof EXTENSIONS)[number], boolean> {
  const m = stored && typeof stored === "object" ? (stored as Record<string, unknown>) : {};
  return Object.fromEntries(EXTENSIONS.map((x) => [x, m[x] !== false])) as Record<(typeof EXTENSIONS)[number], boolean>;
}
