// Settings with its sections, one file each. A panel whose command fails shows the reply in its
// own place, so nothing around it moves.
import { useCallback, useState, type ReactNode } from "react";
import { errorText } from "../../lib/rules";
import { SETTINGS_SECTIONS, type SettingsSection } from "../../lib/sections";
import { useVault } from "../vault";
import { About } from "./About";
import { AccountSync } from "./AccountSync";
import { Activity } from "./Activity";
import { AgentMemory } from "./AgentMemory";
import { Automation } from "./Automation";
import { SubTabs, type OnError, type SectionProps } from "./common";
import { Editor } from "./Editor";
import { Extensions } from "./Extensions";
import { General } from "./General";
import { ImportExport } from "./ImportExport";
import { Integrations } from "./Integrations";
import { Passkeys } from "./Passkeys";
import { Security } from "./Security";
import { Utilities } from "./Utilities";

// Sections of tables and charts take more of the room; the heading and the tabs keep their
// width, so nothing moves under the pointer when the section changes.
const WIDE = new Set<SettingsSection>(["Integrations", "Agent Memory", "Account & Sync", "Utilities", "Activity"]);

export interface SettingsPanelProps {
  theme: string;
  setTheme(t: string): void;
  onError: OnError;
  onClose(): void;
  section?: SettingsSection;
  trash: ReactNode;
  history: ReactNode;
  // The import panel, which the side bar opens too.
  onImport(): void;
  // Pages were written: the page list is stale.
  onPagesChanged(): void;
  // Shows a page in place of the panel.
  onOpenPage(path: string): void;
  notify(text: string, ms?: number): void;
  // The shares panel: open a share by its link, see the waiting ones.
  onOpenShares(): void;
}

export function SettingsPanel({ theme, setTheme, onError, onClose, section: initial = "General", trash, history, onImport, onPagesChanged, onOpenPage, notify, onOpenShares }: SettingsPanelProps) {
  const v = useVault();
  const [section, setSection] = useState<SettingsSection>(initial);
  // A refused save says why in the section where the setting was changed.
  const [saveFailure, setSaveFailure] = useState<string | null>(null);
  const save = useCallback(
    (p: Record<string, unknown>) =>
      v.saveConfig(p).then(
        () => (setSaveFailure(null), true),
        (e) => (setSaveFailure(errorText(e)), false),
      ),
    [v],
  );
  const props: SectionProps = { config: v.config ?? {}, save, onError };
  const body: Record<SettingsSection, () => ReactNode> = {
    General: () => <General {...props} theme={theme} setTheme={setTheme} />,
    Editor: () => <Editor {...props} />,
    Extensions: () => <Extensions value={props.config.markdown_extensions} save={(m) => void save({ markdown_extensions: m })} />,
    Integrations: () => <Integrations {...props} />,
    "Agent Memory": () => <AgentMemory />,
    Security: () => <Security {...props} />,
    Passkeys: () => <Passkeys onOpenPage={onOpenPage} />,
    "Account & Sync": () => <AccountSync notify={notify} onPagesChanged={onPagesChanged} onOpenPage={onOpenPage} onOpenShares={onOpenShares} />,
    "Import / Export": () => <ImportExport onImport={onImport} onPagesChanged={onPagesChanged} onOpenPage={onOpenPage} />,
    Utilities: () => <Utilities onError={onError} trash={trash} history={history} onOpenPage={onOpenPage} onPagesChanged={onPagesChanged} />,
    Activity: () => <Activity onOpenPage={onOpenPage} />,
    Automation: () => <Automation />,
    About: () => <About />,
  };
  return (
    <section className="settings" aria-label="Settings">
      <div className="row panel-head">
        <h2 className="grow">Settings</h2>
        <button onClick={onClose} aria-label="Close settings" title="Close (Esc)">
          ✕ Close
        </button>
      </div>
      <SubTabs
        names={SETTINGS_SECTIONS}
        current={section}
        set={(s) => {
          setSaveFailure(null);
          setSection(s);
        }}
        label="Settings sections"
      />
      <div className={`section-body${WIDE.has(section) ? " wide" : ""}`} aria-label={section} role="tabpanel">
        {saveFailure && (
          <p className="inline-error" role="alert" data-testid="settings-save-failure">
            The setting was not saved: {saveFailure}
          </p>
        )}
        {body[section]()}
      </div>
    </section>
  );
}
