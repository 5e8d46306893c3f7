import { AutomationRules } from "./Rules";

export function Automation() {
  return <AutomationRules />;
}
