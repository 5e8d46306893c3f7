import { CommandView } from "./common";

export function AgentMemory() {
  return <CommandView cmd="memory_overview" />;
}
