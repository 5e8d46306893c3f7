// The vault's records, one sub-tab each.
import { useState } from "react";
import type { CommandName } from "../../ipc/commands";
import { ACTIVITY } from "../../lib/sections";
import { VaultStats } from "../VaultStats";
import { ShareLog } from "../share/ShareLog";
import { CommandView, SubTabs } from "./common";

const ACTIVITY_COMMANDS: Record<(typeof ACTIVITY)[number], CommandName> = {
  "Share Log": "get_share_log",
  Usage: "get_usage_journal",
  Devices: "get_devices",
  "Vault Stats": "get_vault_stats",
  "Security Alerts": "get_security_alerts",
  "Automation Rules": "get_automation_rules",
  Templates: "get_templates",
};

export function Activity() {
  const [a, setA] = useState<(typeof ACTIVITY)[number]>("Share Log");
  return (
    <>
      <SubTabs names={ACTIVITY} current={a} set={setA} label="Activity" />
      {a === "Vault Stats" ? <VaultStats /> : a === "Share Log" ? <ShareLog /> : <CommandView key={a} cmd={ACTIVITY_COMMANDS[a]} />}
    </>
  );
}
