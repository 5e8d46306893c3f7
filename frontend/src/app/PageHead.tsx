// The open page's head: its title, the save status, the editor's modes, the page's buttons and
// its menu.
import { commands } from "../ipc/commands";
import { extensionsOn } from "../lib/sections";
import type { OpenPage, Page } from "./openPage";
import { PageMenu } from "./PageMenu";
import type { PageLook } from "./pageLook";
import { useVault } from "./vault";

interface Props {
  page: Page;
  doc: OpenPage;
  view: PageLook;
  onHistory(): void;
  fail(e: unknown): void;
}

export function PageHead({ page, doc, view, onHistory, fail }: Props) {
  const config = useVault().config ?? {};
  const { status } = doc;
  const { mode } = view;
  return (
    <header className="page-head row">
      <h2 className="grow">{page.meta.title}</h2>
      <span className={`status ${status}`} data-testid="save-status">
        {status === "unsaved" ? "unsaved" : status === "saving" ? "saving" : status === "saved" ? "saved" : status === "error" ? "error" : ""}
      </span>
      {(["edit", "split", "preview"] as const).map((m) => (
        <button key={m} aria-pressed={mode === m} onClick={() => view.chooseMode(m)}>
          {m[0].toUpperCase() + m.slice(1)}
        </button>
      ))}
      <button onClick={() => void doc.runPageOp("toggle_pin", { path: page.path })}>{page.meta.pinned ? "Unpin" : "Pin"}</button>
      <button aria-pressed={view.inspector} onClick={() => view.setInspector(!view.inspector)}>Inspector</button>
      <button onClick={onHistory}>History</button>
      <button onClick={() => void doc.deletePage(page)}>Delete</button>
      <PageMenu
        entries={[
          { label: "Share…", onSelect: () => void doc.flush().then(() => view.setSharing({ path: page.path, title: page.meta.title }), fail) },
          { label: page.meta.encrypted && !page.meta.auto_encrypted ? "Remove page encryption" : "Encrypt page", onSelect: () => void doc.runPageOp("toggle_encryption", { path: page.path }) },
          { label: "Move to…", onSelect: () => view.setInspector(true) },
          { label: "Duplicate", onSelect: () => void doc.runPageOp("duplicate_page", { path: page.path }) },
          { label: "Print…", onSelect: () => void doc.flush().then(() => commands.print_window()).catch(fail) },
          { label: "Present", disabled: !extensionsOn(config.markdown_extensions).presentations, onSelect: view.presentPage },
        ]}
      />
    </header>
  );
}
