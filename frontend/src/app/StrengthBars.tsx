// The password-strength bars with the estimate's label and time to guess. The gate and the
// generator show the same bars; their captions differ in size, and each screen names the
// bars in its own way (an accessible label on the gate, a test id in the generator).
import type { HTMLAttributes } from "react";

export interface Strength {
  score: number;
  label: string;
  crack_time_display: string;
}

export function StrengthBars({ s, caption: Caption = "span", ...rest }: { s: Strength; caption?: "span" | "small" } & HTMLAttributes<HTMLDivElement>) {
  const time = s.crack_time_display === "instant" ? "guessed instantly." : `about ${s.crack_time_display} to guess.`;
  return (
    <div className="strength" {...rest}>
      <div className="bars">
        {[0, 1, 2, 3, 4].map((i) => (
          <span key={i} className={i <= s.score ? "on" : ""} />
        ))}
      </div>
      <Caption>
        {s.label} · {time}
      </Caption>
    </div>
  );
}
