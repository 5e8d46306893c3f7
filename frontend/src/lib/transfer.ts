// Small rules of the import and export screens: how the back end's zip replies are told apart,
// where a zip import puts its pages, and the counts in words.

// The archive library's words when an entry is encrypted and no password, or another one, was given.
export const needsZipPassword = (reply: string) => reply.includes("No password provided");
export const wrongZipPassword = (reply: string) => reply.includes("Wrong password provided");

// The folder a zip import writes to: "imported-" and the local date, as the back end names it.
export function zipImportFolder(day: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `imported-${day.getFullYear()}${two(day.getMonth() + 1)}${two(day.getDate())}`;
}

export const counted = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

// Whether a page of this title is already in this folder, compared as the back end's preview
// compares them (case apart).
export function titleInFolder(pages: readonly { meta: { title: string; folder: string } }[], title: string, folder: string): boolean {
  const t = title.trim().toLowerCase(), f = folder.trim().toLowerCase();
  return pages.some((p) => p.meta.title.toLowerCase() === t && p.meta.folder.toLowerCase() === f);
}
