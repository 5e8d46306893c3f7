// The page's secret blocks as cards: closed until revealed, closing again by themselves,
// copying single values or the whole block, editing and deleting in place.
import { useEffect, useRef, useState } from "react";
import { commands } from "../ipc/commands";
import { cardCopyText, deleteCard, parseCards, rewriteCard, type Card, type Field } from "../lib/blocks";
import { clearNow, copySecret } from "../lib/clipboard";
import { errorText } from "../lib/rules";

interface Props {
  text: string;
  pagePath: string;
  editable: boolean;
  autoHideSeconds: number;
  clipboardSeconds: number;
  onText(text: string): void;
  onError(e: string): void;
  onShare?(label: string): void;
}

function journal(pagePath: string, label: string, action: "reveal" | "copy") {
  commands.log_credential_usage({
    entry: { timestamp: new Date().toISOString(), page_path: pagePath, label, action, source: "desktop", domain: null, device_id: null },
  }).catch(() => {});
}

export function SecretCards(p: Props) {
  const cards = parseCards(p.text);
  if (!cards.length) return null;
  return (
    <section className="secrets" aria-label="Secrets">
      <h3>Secrets</h3>
      {cards.map((c, i) => (
        <SecretCard key={`${p.pagePath}:${i}:${c.label}`} index={i} card={c} {...p} />
      ))}
    </section>
  );
}

function SecretCard({ card, index, text, pagePath, editable, autoHideSeconds, clipboardSeconds, onText, onError, onShare }: Props & { card: Card; index: number }) {
  const [open, setOpen] = useState(false);
  const [editing, setEditing] = useState(false);
  const [copied, setCopied] = useState<number | "all" | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [label, setLabel] = useState(card.label);
  const [fields, setFields] = useState<Field[]>(card.fields);
  const didCopy = useRef(false);

  // Closes by itself, counted from the reveal or from the end of editing.
  useEffect(() => {
    if (!open || editing) return;
    const t = setTimeout(() => setOpen(false), autoHideSeconds * 1000);
    return () => clearTimeout(t);
  }, [open, editing, autoHideSeconds]);

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(null), 1500);
    return () => clearTimeout(t);
  }, [copied]);

  useEffect(
    () => () => {
      if (didCopy.current) clearNow();
    },
    [],
  );

  const copy = async (value: string, journalLabel: string, which: number | "all") => {
    try {
      await copySecret(value, clipboardSeconds);
      didCopy.current = true;
      setCopied(which);
      journal(pagePath, journalLabel, "copy");
    } catch (e) {
      onError(errorText(e));
    }
  };

  if (!open)
    return (
      <button
        className="card closed"
        onClick={() => {
          setOpen(true);
          journal(pagePath, card.label, "reveal");
        }}
      >
        <span>🔒</span> <strong>{card.label}</strong> <small>CLICK TO REVEAL</small>
      </button>
    );

  if (editing)
    return (
      <div className="card editing">
        <label>
          Secret label
          <input value={label} onChange={(e) => setLabel(e.target.value)} />
        </label>
        {fields.map((f, i) => (
          <div className="row" key={i}>
            <input aria-label="Key" placeholder="Key" value={f.key} onChange={(e) => setFields(fields.map((x, j) => (j === i ? { ...x, key: e.target.value } : x)))} />
            <input aria-label="Value" placeholder="Value" value={f.value} onChange={(e) => setFields(fields.map((x, j) => (j === i ? { ...x, value: e.target.value } : x)))} />
            <button aria-label="Remove field" onClick={() => setFields(fields.filter((_, j) => j !== i))}>✕</button>
          </div>
        ))}
        <button onClick={() => setFields([...fields, { key: "", value: "" }])}>+ Add field</button>
        <div className="row">
          <button
            onClick={() => {
              setEditing(false);
              setLabel(card.label);
              setFields(card.fields);
            }}
          >
            Cancel
          </button>
          <button
            className="primary"
            onClick={() => {
              setEditing(false);
              onText(rewriteCard(text, index, label, fields));
            }}
          >
            Save Changes
          </button>
        </div>
      </div>
    );

  return (
    <div className="card open">
      <div className="row">
        <span>🔓</span> <strong className="grow">{card.label}</strong>
        {editable && (
          <button
            onClick={() => {
              setLabel(card.label);
              setFields(card.fields);
              setEditing(true);
            }}
          >
            Edit
          </button>
        )}
        <button onClick={() => copy(cardCopyText(card), card.label, "all")}>{copied === "all" ? "Copied!" : "Copy All"}</button>
        {onShare && <button onClick={() => onShare(card.label)}>Share</button>}
        <button onClick={() => setOpen(false)}>Hide</button>
        {editable && <button onClick={() => setConfirmDelete(true)}>Delete</button>}
      </div>
      {confirmDelete && (
        <div className="confirm" role="alertdialog" aria-label="Delete this secret?">
          Delete this secret?
          <button className="danger" onClick={() => onText(deleteCard(text, index))}>Yes, Delete</button>
          <button onClick={() => setConfirmDelete(false)}>Cancel</button>
        </div>
      )}
      {card.fields.map((f, i) => (
        <div className="field row" key={i}>
          <button className="grow field-copy" onClick={() => copy(f.value, f.key || card.label, i)} data-testid="secret-field">
            <span className="key">{f.key}</span> <code>{copied === i ? "Copied!" : f.value}</code>
          </button>
          {editable && card.fields.length > 1 && (
            <button aria-label="Remove field" onClick={() => onText(rewriteCard(text, index, card.label, card.fields.filter((_, j) => j !== i)))}>
              ✕
            </button>
          )}
        </div>
      ))}
    </div>
  );
}
