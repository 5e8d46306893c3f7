// The vault's records, one sub-tab each. The logs are read as tables; alerts, rules and
// templates are acted on in their own views.
import { useState } from "react";
import type { CommandName } from "../../ipc/commands";
import { ACTIVITY } from "../../lib/sections";
import { VaultStats } from "../VaultStats";
import { ShareLog } from "../share/ShareLog";
import type { OpenPage } from "./acting";
import { CommandView, SubTabs } from "./common";
import { AutomationRules } from "./Rules";
import { SecurityAlerts } from "./SecurityAlerts";
import { SecretTemplateList } from "./Templates";

const ACTIVITY_COMMANDS: Partial<Record<(typeof ACTIVITY)[number], CommandName>> = {
  Usage: "get_usage_journal",
  Devices: "get_devices",
};

export function Activity({ onOpenPage }: { onOpenPage: OpenPage }) {
  const [a, setA] = useState<(typeof ACTIVITY)[number]>("Share Log");
  const cmd = ACTIVITY_COMMANDS[a];
  return (
    <>
      <SubTabs names={ACTIVITY} current={a} set={setA} label="Activity" />
      {a === "Vault Stats" && <VaultStats />}
      {a === "Share Log" && <ShareLog />}
      {a === "Security Alerts" && <SecurityAlerts onOpenPage={onOpenPage} />}
      {a === "Automation Rules" && <AutomationRules />}
      {a === "Templates" && <SecretTemplateList />}
      {cmd && <CommandView key={a} cmd={cmd} />}
    </>
  );
}
