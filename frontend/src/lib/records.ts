// Rules of the screens over the vault's records and utilities, kept apart so they can be
// checked alone: alert order, health figures, the breach check's offline sentence, rule kinds,
// a reduced consolidation plan and the vault's figures in words.
import { sizeText } from "./media";

export interface SecurityAlert {
  id: string;
  timestamp: string;
  alert_type: string;
  severity: string;
  title: string;
  description: string;
  page_path: string | null;
  label: string | null;
  dismissed: boolean;
  resolved: boolean;
}

const SEVERITY = ["critical", "high", "medium", "low"];
const rank = (s: string) => {
  const i = SEVERITY.indexOf(s.toLowerCase());
  return i < 0 ? SEVERITY.length : i;
};
// The most urgent first; among equals the newest first (the store keeps the oldest first).
export function alertsInOrder(list: SecurityAlert[]): SecurityAlert[] {
  return list
    .map((a, i) => ({ a, i }))
    .sort((x, y) => rank(x.a.severity) - rank(y.a.severity) || y.i - x.i)
    .map((x) => x.a);
}

export function scanFound(n: number): string {
  if (n === 0) return "The scan found no issues.";
  return `The scan found ${n} issue${n === 1 ? "" : "s"}.`;
}

export interface HealthEntry {
  page_title: string;
  page_path: string;
  label: string;
  score: number;
  label_text: string;
  crack_time: string;
  entropy_bits: number;
  reused: boolean;
}
export interface HealthReport {
  entries: HealthEntry[];
  summary: { total: number; by_score: Record<string, number>; reused_count: number };
}
export const SCORE_NAMES = ["Very Weak", "Weak", "Fair", "Strong", "Very Strong"];

// Counts for every score 0 to 4 (absent scores count 0), the weak ones (score below 2), the
// reused ones, and the share of sound values rounded to a whole percent.
export function healthFigures(r: HealthReport) {
  const byScore = SCORE_NAMES.map((name, score) => ({ score, name, count: Number(r.summary.by_score[String(score)] ?? 0) }));
  const weak = r.entries.filter((e) => e.score < 2);
  const reused = r.entries.filter((e) => e.reused);
  const total = r.summary.total;
  const sound = r.entries.filter((e) => e.score >= 2 && !e.reused).length;
  return { total, byScore, weak, reused, reusedCount: r.summary.reused_count, soundPercent: total ? Math.round((sound * 100) / total) : 100 };
}

// The breach check's failure as one plain sentence when the range service could not be reached;
// any other failure in the command's own words.
export function breachFailure(text: string): string {
  if (/HIBP (request|response read) failed/.test(text))
    return "The breach check could not reach the range service; check the internet connection and try again.";
  return text;
}

export type RuleType =
  | { type: "auto_tag_domain" }
  | { type: "auto_folder"; source: string; target_folder: string }
  | { type: "auto_archive"; days: number }
  | { type: "password_rotation"; interval_days: number; credential_filter: string[] }
  | { type: "auto_pin"; min_uses: number };
export interface AutomationRule {
  id: string;
  name: string;
  enabled: boolean;
  rule_type: RuleType;
  created_at: string;
}
export const RULE_KINDS: { type: RuleType["type"]; name: string }[] = [
  { type: "auto_tag_domain", name: "Tag pages by their site's domain" },
  { type: "auto_folder", name: "Move pages into a folder" },
  { type: "auto_archive", name: "Archive pages left unchanged" },
  { type: "password_rotation", name: "Remind to rotate passwords" },
  { type: "auto_pin", name: "Pin pages used often" },
];

export function ruleDefaults(type: RuleType["type"]): RuleType {
  switch (type) {
    case "auto_tag_domain":
      return { type };
    case "auto_folder":
      return { type, source: "", target_folder: "" };
    case "auto_archive":
      return { type, days: 90 };
    case "password_rotation":
      return { type, interval_days: 90, credential_filter: [] };
    case "auto_pin":
      return { type, min_uses: 5 };
  }
}

const days = (n: number) => `${n} day${n === 1 ? "" : "s"}`;
export function describeRule(t: RuleType): string {
  switch (t.type) {
    case "auto_tag_domain":
      return "Tags each page with the domain of its site.";
    case "auto_folder":
      return `Moves pages matching "${t.source}" into ${t.target_folder || "(no folder)"}.`;
    case "auto_archive":
      return `Archives pages unchanged for ${days(t.days)}.`;
    case "password_rotation":
      return `Reminds to rotate passwords every ${days(t.interval_days)}${t.credential_filter.length ? ` for ${t.credential_filter.join(", ")}` : ""}.`;
    case "auto_pin":
      return `Pins pages used at least ${t.min_uses} time${t.min_uses === 1 ? "" : "s"}.`;
  }
}

// A whole number from 0 to 4294967295, else null: what the rule and template counts hold.
export function wholeCount(raw: string): number | null {
  const t = raw.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n <= 4294967295 ? n : null;
}

export interface ConsolidateEntry {
  page_title: string;
  page_path: string;
  label: string;
  domain: string;
  updated_at: string;
}
export interface ConsolidatePlan {
  groups: { domain: string; entries: ConsolidateEntry[] }[];
  total_secrets: number;
  total_pages_scanned: number;
}
// The folder a consolidation's test run writes into; its pages are copies, never sources.
export const CONSOLIDATE_TEST_FOLDER = "_consolidate-test";
const inTestOutput = (path: string) => path.startsWith(`${CONSOLIDATE_TEST_FOLDER}/`);
// The plan without the copies an earlier test run left: merging them would merge each login twice.
export function withoutTestOutput(plan: ConsolidatePlan): ConsolidatePlan {
  const groups = plan.groups.map((g) => ({ ...g, entries: g.entries.filter((e) => !inTestOutput(e.page_path)) })).filter((g) => g.entries.length);
  return { groups, total_secrets: groups.reduce((n, g) => n + g.entries.length, 0), total_pages_scanned: plan.total_pages_scanned };
}

// The plan with only the domains kept, its secret count following.
export function keptPlan(plan: ConsolidatePlan, dropped: ReadonlySet<string>): ConsolidatePlan {
  const groups = plan.groups.filter((g) => !dropped.has(g.domain));
  return { groups, total_secrets: groups.reduce((n, g) => n + g.entries.length, 0), total_pages_scanned: plan.total_pages_scanned };
}

export interface ConsolidateProgress {
  current: number;
  total: number;
  current_domain: string;
  pages_created: number;
  secrets_moved: number;
}
export function progressText(p: ConsolidateProgress): string {
  const n = (k: number, one: string) => `${k} ${one}${k === 1 ? "" : "s"}`;
  if (p.current_domain === "Done") return `Done: ${p.total} of ${n(p.total, "site")}, ${n(p.pages_created, "page")} created, ${n(p.secrets_moved, "secret")} moved.`;
  return `Site ${p.current} of ${p.total}: ${p.current_domain}`;
}

export interface VaultStatsReport {
  total_pages: number;
  total_folders: number;
  total_secrets: number;
  total_tags: number;
  total_size_bytes: number;
  pages_by_folder: Record<string, number>;
  avg_secrets_per_page: number;
  top_tags: [string, number][];
}
const count = (n: number) => Math.round(n).toLocaleString("en-US");
// The snapshot as a person reads it: labels in words, counts grouped, the size in KB or MB, the
// average to two places; the folder without a name called so.
export function statsFigures(r: VaultStatsReport) {
  const average = Number.isFinite(r.avg_secrets_per_page) ? r.avg_secrets_per_page : 0;
  return {
    rows: [
      ["Pages", count(r.total_pages)],
      ["Folders", count(r.total_folders)],
      ["Secret blocks", count(r.total_secrets)],
      ["Secret blocks per page, on average", (Math.round(average * 100) / 100).toLocaleString("en-US", { maximumFractionDigits: 2 })],
      ["Tags", count(r.total_tags)],
      ["Size of the page files", sizeText(r.total_size_bytes)],
    ] as [string, string][],
    folders: Object.entries(r.pages_by_folder).map(([f, n]) => [f || "(no folder)", n] as [string, number]),
    tags: r.top_tags.map(([t, n]) => [t, n] as [string, number]),
  };
}
