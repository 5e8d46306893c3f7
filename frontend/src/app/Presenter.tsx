// The full-screen slide show over the preview's slides.
import { useLayoutEffect, useState } from "react";

export function Presenter({ root, onExit }: { root: HTMLElement; onExit(): void }) {
  const [slides] = useState(() => [...root.querySelectorAll<HTMLElement>("section.slide")].map((s) => s.innerHTML));
  const [i, setI] = useState(0);
  const n = slides.length;
  // Listening from the moment the show is on screen: a key pressed as it appears is not lost.
  useLayoutEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "ArrowRight" || e.key === " ") setI((x) => Math.min(n - 1, x + 1));
      else if (e.key === "ArrowLeft") setI((x) => Math.max(0, x - 1));
      else if (e.key === "Escape") onExit();
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [n, onExit]);
  if (!n) return null;
  return (
    <div className="presenter" role="dialog" aria-label="Presentation">
      {/* the slide's markup is the preview's own, already sanitized */}
      <div className="presenter-slide preview" dangerouslySetInnerHTML={{ __html: slides[i] }} />
      <div className="presenter-bar row">
        <button disabled={i === 0} onClick={() => setI(i - 1)}>← Prev</button>
        <span data-testid="slide-counter">{`${i + 1} / ${n}`}</span>
        <button disabled={i === n - 1} onClick={() => setI(i + 1)}>Next →</button>
        <button onClick={onExit}>✕ Exit</button>
      </div>
    </div>
  );
}
