// What one commit changed in a page: removed and added lines marked and coloured, with the
// unchanged runs away from any change folded until asked for.
import { useMemo, useState } from "react";
import { pageDiff, type DiffLine } from "../lib/linediff";

// The reply of `git_commit_diff`: the page's text in the commit and in its first parent, null
// where the page was not there.
export interface CommitDiff {
  oid: string;
  message: string;
  timestamp: string;
  parent_content: string | null;
  current_content: string | null;
}

export function DiffView({ diff, onClose }: { diff: CommitDiff; onClose(): void }) {
  const d = useMemo(() => pageDiff(diff.parent_content, diff.current_content), [diff]);
  const [opened, setOpened] = useState<Set<number>>(new Set());
  const note =
    diff.parent_content === null && diff.current_content !== null
      ? "The page was created in this commit."
      : diff.current_content === null
        ? "The page was removed in this commit."
        : null;
  return (
    <section className="diff-view" aria-label="Changes in this version">
      <div className="row">
        <strong className="grow">Changes to the page in this version</strong>
        <span className="diff-counts">
          <span className="added-count">+{d.added}</span> <span className="removed-count">−{d.removed}</span>
        </span>
        <button onClick={onClose} aria-label="Close the diff">✕</button>
      </div>
      {note && <p className="muted">{note}</p>}
      {d.added === 0 && d.removed === 0 ? (
        !note && <p className="muted">The page's text did not change in this commit.</p>
      ) : (
        <table className="diff">
          <tbody>
            {d.rows.map((r, i) =>
              r.kind !== "fold" ? (
                <Row key={i} line={r} />
              ) : opened.has(i) ? (
                r.lines.map((l, j) => <Row key={`${i}.${j}`} line={l} />)
              ) : (
                <tr key={i} className="diff-fold">
                  <td colSpan={4}>
                    <button className="link" onClick={() => setOpened((o) => new Set(o).add(i))}>
                      {r.lines.length} unchanged lines
                    </button>
                  </td>
                </tr>
              ),
            )}
          </tbody>
        </table>
      )}
    </section>
  );
}

const SIGN = { added: "+", removed: "−", same: " " } as const;

function Row({ line }: { line: DiffLine }) {
  const text = line.text || " ";
  return (
    <tr className={`diff-${line.kind}`}>
      <td className="diff-no">{line.before ?? ""}</td>
      <td className="diff-no">{line.after ?? ""}</td>
      <td className="diff-sign" aria-hidden="true">{SIGN[line.kind]}</td>
      <td className="diff-text">{line.kind === "added" ? <ins>{text}</ins> : line.kind === "removed" ? <del>{text}</del> : text}</td>
    </tr>
  );
}
