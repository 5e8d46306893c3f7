// What the chosen folder means for the tab shown: an empty folder, a vault, what is left of one, or other files.
import type { Kind, Tab } from "./shared";

export function FolderNote({ tab, kind, anyway, setAnyway }: { tab: Tab; kind: Kind; anyway: boolean; setAnyway: (b: boolean) => void }) {
  if (kind === "empty")
    return <p className="note">No vault here yet — a new one will be created at this location. If you already have a vault, use the folder button to find it.</p>;
  if (tab !== "create") return null;
  if (kind === "vault")
    return <p className="note">A vault already exists here, and Nuvrel will not write over it. Switch to Unlock to open it, or choose an empty folder.</p>;
  if (kind === "damaged")
    return (
      <p className="note">
        This folder holds part of a Nuvrel vault but no usable key. Nuvrel will not write over it, because what is left may be the only way back to
        that data. Choose another folder, and keep this one.
      </p>
    );
  if (kind === "not_empty")
    return (
      <div className="note">
        <p>This folder already has files in it. Nothing will be deleted or changed, but Nuvrel will add its own folders alongside them.</p>
        <label className="check">
          <input type="checkbox" checked={anyway} onChange={(e) => setAnyway(e.target.checked)} /> Create the vault here anyway
        </label>
      </div>
    );
  return null;
}
