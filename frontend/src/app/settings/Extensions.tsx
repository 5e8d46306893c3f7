// The markdown extensions, each on or off.
import { EXTENSION_NAMES } from "../../lib/display";
import { EXTENSIONS, extensionsOn } from "../../lib/sections";

export function Extensions({ value, save }: { value: Record<string, boolean> | undefined; save(m: Record<string, boolean>): void }) {
  const on = extensionsOn(value);
  return (
    <div className="grid-checks">
      {EXTENSIONS.map((x) => (
        <label key={x} className="check">
          <input type="checkbox" checked={on[x]} onChange={(e) => save({ ...on, [x]: e.target.checked })} /> {EXTENSION_NAMES[x] ?? x}
        </label>
      ))}
    </div>
  );
}
