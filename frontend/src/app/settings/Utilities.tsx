// The utilities, one sub-tab each; trash and version history are the workspace's own views.
import { useState, type ReactNode } from "react";
import { UTILITIES } from "../../lib/sections";
import { MediaUsage } from "../Attachments";
import type { OpenPage } from "./acting";
import { SubTabs, type OnError } from "./common";
import { Consolidate } from "./Consolidate";
import { PasswordHealth } from "./PasswordHealth";
import { BreachCheck, Duplicates, Maintenance, TagManager, VaultFigures } from "./VaultTools";

export function Utilities({ onError, trash, history, onOpenPage, onPagesChanged }: { onError: OnError; trash: ReactNode; history: ReactNode; onOpenPage: OpenPage; onPagesChanged(): void }) {
  const [u, setU] = useState<(typeof UTILITIES)[number]>("Vault Statistics");
  return (
    <>
      <SubTabs names={UTILITIES} current={u} set={setU} label="Utilities" />
      {u === "Vault Statistics" && (
        <>
          <VaultFigures />
          <MediaUsage onError={onError} />
          <Maintenance onPagesChanged={onPagesChanged} />
        </>
      )}
      {u === "Password Health" && <PasswordHealth onOpenPage={onOpenPage} />}
      {u === "Duplicate Finder" && <Duplicates onOpenPage={onOpenPage} />}
      {u === "Consolidate" && <Consolidate onOpenPage={onOpenPage} onPagesChanged={onPagesChanged} />}
      {u === "Tag Manager" && <TagManager onPagesChanged={onPagesChanged} />}
      {u === "Breach Check" && <BreachCheck onOpenPage={onOpenPage} />}
      {u === "Trash" && trash}
      {u === "Version History" && history}
    </>
  );
}
