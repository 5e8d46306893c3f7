// The side bar's search: its box, and the hits that stand in for the page list while a query is
// typed. The error of a query belongs beside its box: any change of the box clears it, and only
// the reply to the newest query is shown.
import { useCallback, useRef, useState } from "react";
import { commands } from "../ipc/commands";
import { errorText } from "../lib/rules";

interface Hit {
  title: string;
  snippet: string;
  path: string;
  folder: string;
}

export function useSearch({ density, open }: { density: string; open(path: string): void }) {
  const [query, setQuery] = useState("");
  const [hits, setHits] = useState<Hit[] | null>(null);
  const [searchError, setSearchError] = useState<string | null>(null);
  const seq = useRef(0);
  const run = async (q: string) => {
    setQuery(q);
    setSearchError(null);
    const n = ++seq.current;
    if (!q.trim()) return setHits(null);
    try {
      const found = await commands.search_pages<Hit[]>({ query: q, scope: "all", includeAiMemory: false, limit: 50 });
      if (n === seq.current) setHits(found);
    } catch (e) {
      if (n === seq.current) setSearchError(errorText(e));
    }
  };
  const clear = useCallback(() => {
    ++seq.current;
    setQuery("");
    setHits(null);
    setSearchError(null);
  }, []);
  const box = (
    <div className="search-box grow">
      <input
        type="search"
        aria-label="Search"
        placeholder="Search"
        value={query}
        aria-invalid={searchError !== null}
        aria-describedby={searchError !== null ? "search-error" : undefined}
        onChange={(e) => void run(e.target.value)}
      />
      {searchError !== null && (
        <p id="search-error" className="search-error" role="alert">
          {searchError}
        </p>
      )}
    </div>
  );
  const results = hits && (
    <ul className="hits" aria-label="Search results">
      {hits.map((h) => (
        <li key={h.path}>
          <button onClick={() => open(h.path)}>
            <strong>{h.title}</strong>
            {density === "detailed" && <small>{h.snippet}</small>}
          </button>
        </li>
      ))}
      {!hits.length && <li className="muted">No results</li>}
    </ul>
  );
  return { box, results, clear };
}
