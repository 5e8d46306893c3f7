// Rules of the page and folder operations, apart from the screens that use them.

// Tags as typed in the inspector: separated by commas or blanks, a leading "#" dropped,
// each tag once, in the order typed.
export function parseTags(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split(/[,\s]+/)) {
    const t = raw.replace(/^#+/, "").trim();
    if (t && !out.includes(t)) out.push(t);
  }
  return out;
}

export const formatTags = (tags: readonly string[] | undefined) => (tags ?? []).join(", ");

// What `delete_folder` does with the pages inside: to the trash, or moved to another folder.
export function folderDeleteAction(target: string | null): string {
  return target === null ? "delete_pages" : `move_pages:${target}`;
}

// Folders a page may move to: every other folder, and the page's own one left out.
export const moveTargets = (folders: readonly string[], current: string) => folders.filter((f) => f !== current);
