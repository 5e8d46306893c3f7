// A command's reply shown as it came: a list of records as a table, a record as key and value.
export function DataView({ value, empty = "Nothing here yet." }: { value: unknown; empty?: string }) {
  if (value === null || value === undefined) return <p className="muted">{empty}</p>;
  if (Array.isArray(value)) {
    if (!value.length) return <p className="muted">{empty}</p>;
    if (value.every((r) => r && typeof r === "object" && !Array.isArray(r))) {
      const cols = [...new Set(value.flatMap((r) => Object.keys(r)))];
      return (
        <table className="data">
          <thead>
            <tr>{cols.map((c) => <th key={c}>{c}</th>)}</tr>
          </thead>
          <tbody>
            {value.map((r, i) => (
              <tr key={i}>{cols.map((c) => <td key={c}>{cell(r[c])}</td>)}</tr>
            ))}
          </tbody>
        </table>
      );
    }
    return (
      <ul>
        {value.map((v, i) => (
          <li key={i}>{cell(v)}</li>
        ))}
      </ul>
    );
  }
  if (typeof value === "object") {
    return (
      <dl className="data">
        {Object.entries(value as Record<string, unknown>).map(([k, v]) => (
          <div key={k} className="row">
            <dt>{k}</dt>
            <dd>{cell(v)}</dd>
          </div>
        ))}
      </dl>
    );
  }
  return <p>{String(value)}</p>;
}

function cell(v: unknown): string {
  if (v === null || v === undefined) return "";
  if (typeof v === "object") return JSON.stringify(v);
  return String(v);
}
