import { CommandView } from "./common";

export function Automation() {
  return <CommandView cmd="get_automation_rules" empty="No automation rules." />;
}
