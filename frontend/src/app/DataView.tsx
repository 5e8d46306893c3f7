// A command's reply as a person reads it: a list of records as a table, a record as key and
// value, keys as words, instants as local date and time, nested lists and records as lists.
import type { ReactNode } from "react";
import { keyWords, textOrLocalTime } from "../lib/display";

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

export function DataView({ value, empty = "Nothing here yet." }: { value: unknown; empty?: string }) {
  if (value === null || value === undefined) return <p className="muted">{empty}</p>;
  if (Array.isArray(value)) {
    if (!value.length) return <p className="muted">{empty}</p>;
    if (value.every(isRecord)) {
      const cols = [...new Set(value.flatMap((r) => Object.keys(r)))];
      return (
        <table className="data">
          <thead>
            <tr>{cols.map((c) => <th key={c}>{keyWords(c)}</th>)}</tr>
          </thead>
          <tbody>
            {value.map((r, i) => (
              <tr key={i}>{cols.map((c) => <td key={c}>{cell(r[c])}</td>)}</tr>
            ))}
          </tbody>
        </table>
      );
    }
    return <ul>{value.map((v, i) => <li key={i}>{cell(v)}</li>)}</ul>;
  }
  if (isRecord(value)) return <Fields value={value} />;
  return <p>{cell(value)}</p>;
}

function Fields({ value }: { value: Record<string, unknown> }) {
  return (
    <dl className="data">
      {Object.entries(value).map(([k, v]) => (
        <div key={k} className="row">
          <dt>{keyWords(k)}</dt>
          <dd>{cell(v)}</dd>
        </div>
      ))}
    </dl>
  );
}

// A name and a count, such as {folder: "work", count: 3}: the two values of a count list.
function countPair(r: Record<string, unknown>): [string, number] | null {
  const vals = Object.values(r);
  if (vals.length !== 2) return null;
  const name = vals.find((v) => typeof v === "string"), n = vals.find((v) => typeof v === "number");
  return name !== undefined && n !== undefined ? [name as string, n as number] : null;
}

export function cell(v: unknown): ReactNode {
  if (v === null || v === undefined) return "";
  if (typeof v === "boolean") return v ? "Yes" : "No";
  if (typeof v === "string") return textOrLocalTime(v);
  if (typeof v === "number") return String(v);
  if (Array.isArray(v)) {
    if (!v.length) return <span className="muted">none</span>;
    if (v.every((x) => !x || typeof x !== "object")) return v.map((x) => String(cell(x))).join(", ");
    const pairs = v.map((x) => (isRecord(x) ? countPair(x) : null));
    if (pairs.every((p) => p))
      return (
        <ul className="counts">
          {pairs.map((p, i) => (
            <li key={i}>
              <span>{p![0]}</span> <span className="count">{p![1]}</span>
            </li>
          ))}
        </ul>
      );
    return (
      <ul className="nested">
        {v.map((x, i) => (
          <li key={i}>{isRecord(x) ? <Fields value={x} /> : cell(x)}</li>
        ))}
      </ul>
    );
  }
  if (isRecord(v)) return <Fields value={v} />;
  return String(v);
}
