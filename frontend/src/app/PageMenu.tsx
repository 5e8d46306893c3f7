// The open page's menu: one button that lists the page's actions, each entry a command.
import { useEffect, useRef, useState } from "react";

export interface PageMenuEntry {
  label: string;
  onSelect(): void;
  disabled?: boolean;
}

export function PageMenu({ entries }: { entries: PageMenuEntry[] }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  useEffect(() => {
    if (!open) return;
    list.current?.querySelector<HTMLButtonElement>("button:not([disabled])")?.focus();
    const away = (e: MouseEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [open]);
  // Arrow keys walk the entries; Escape closes the menu and not the panel behind it.
  const onKey = (e: React.KeyboardEvent) => {
    const items = [...(list.current?.querySelectorAll<HTMLButtonElement>("button:not([disabled])") ?? [])];
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === "Escape") {
      e.preventDefault();
      setOpen(false);
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const n = items.length;
      if (n) items[(at + (e.key === "ArrowDown" ? 1 : n - 1) + n) % n].focus();
    }
  };
  return (
    <div className="page-menu" ref={root} onKeyDown={onKey}>
      <button aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)} title="Page menu">
        Page ▾
      </button>
      {open && (
        <ul role="menu" aria-label="Page menu" ref={list}>
          {entries.map((x) => (
            <li key={x.label} role="none">
              <button
                role="menuitem"
                disabled={x.disabled}
                onClick={() => {
                  setOpen(false);
                  x.onSelect();
                }}
              >
                {x.label}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
