// The utilities, one sub-tab each; trash and version history are the workspace's own views.
import { useState, type ReactNode } from "react";
import type { CommandName } from "../../ipc/commands";
import { UTILITIES } from "../../lib/sections";
import { MediaUsage } from "../Attachments";
import { CommandView, SubTabs, type OnError } from "./common";

const UTILITY_COMMANDS: Record<string, CommandName> = {
  "Vault Statistics": "utility_vault_stats",
  "Password Health": "utility_password_health",
  "Duplicate Finder": "utility_find_duplicates",
  "Tag Manager": "utility_list_tags_usage",
  "Breach Check": "utility_breach_check",
};

export function Utilities({ onError, trash, history }: { onError: OnError; trash: ReactNode; history: ReactNode }) {
  const [u, setU] = useState<(typeof UTILITIES)[number]>("Vault Statistics");
  return (
    <>
      <SubTabs names={UTILITIES} current={u} set={setU} label="Utilities" />
      {UTILITY_COMMANDS[u] && <CommandView key={u} cmd={UTILITY_COMMANDS[u]} />}
      {u === "Vault Statistics" && <MediaUsage onError={onError} />}
      {u === "Consolidate" && <CommandView cmd="utility_consolidate_preview" args={{ sourceFolders: [] }} />}
      {u === "Trash" && trash}
      {u === "Version History" && history}
    </>
  );
}
