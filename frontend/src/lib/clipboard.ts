// Copies to the clipboard and empties it again later, but only while it still holds what
// was copied here, so a later copy of the user's own is never wiped.
import { clipboard } from "../ipc/builtins";

let timer: ReturnType<typeof setTimeout> | undefined;
let ours: string | undefined;

async function clearIfOurs(): Promise<void> {
  const mine = ours;
  ours = undefined;
  if (mine === undefined) return;
  try {
    if ((await clipboard.readText()) === mine) await clipboard.writeText("");
  } catch (e) {
    console.warn("clipboard not cleared:", e);
  }
}

// Resolves once the text is on the clipboard; rejects with the back end's error text.
export async function copySecret(text: string, clearAfterSeconds: number): Promise<void> {
  await clipboard.writeText(text);
  ours = text;
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = undefined;
    void clearIfOurs();
  }, clearAfterSeconds * 1000);
}

// Empties the clipboard at once (a card that copied went away).
export function clearNow(): void {
  if (timer) clearTimeout(timer);
  timer = undefined;
  void clearIfOurs();
}

export const holdsCopy = () => ours !== undefined;
