// The password-strength bars with the estimate's label and time to guess.
export interface Strength {
  score: number;
  label: string;
  crack_time_display: string;
}

export function StrengthBars({ s }: { s: Strength }) {
  const time = s.crack_time_display === "instant" ? "guessed instantly." : `about ${s.crack_time_display} to guess.`;
  return (
    <div className="strength" aria-label="Password strength">
      <div className="bars">
        {[0, 1, 2, 3, 4].map((i) => (
          <span key={i} className={i <= s.score ? "on" : ""} />
        ))}
      </div>
      <span>
        {s.label} · {time}
      </span>
    </div>
  );
}
