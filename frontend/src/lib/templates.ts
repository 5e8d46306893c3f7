// Secret-block templates: the built-in table, the text the dialog inserts, and which fields
// get the generator buttons or the authenticator preview.
import { escapeLabel, trim } from "./blocks";

export interface TemplateField {
  label: string;
  key?: string; // written instead of the label when given
  placeholder?: string;
  hint?: string;
  value?: string; // what the field starts with (a saved template's default)
}
export interface Template {
  id: string;
  name: string;
  icon: string;
  fields: TemplateField[];
}

const TOTP_FIELD: TemplateField = {
  label: "Authenticator Key",
  key: "totp",
  placeholder: "otpauth://totp/... or the key the site shows",
  hint: "On the site's two-factor settings, choose to set up an authenticator app and pick \"can't scan the code?\" to see the key, or copy the otpauth:// link.",
};

export const BUILTIN_TEMPLATES: Template[] = [
  {
    id: "website", name: "Website Login", icon: "🌐",
    fields: [
      { label: "URL", placeholder: "https://example.com/login" },
      { label: "Username", placeholder: "you@example.com" },
      { label: "Password" },
      TOTP_FIELD,
      { label: "Backup Codes", placeholder: "One-time codes for if you lose your device" },
    ],
  },
  {
    id: "email", name: "Email Account", icon: "✉️",
    fields: [
      { label: "Email", placeholder: "you@example.com" },
      { label: "Password" },
      { label: "IMAP Server", placeholder: "imap.example.com:993" },
      { label: "SMTP Server", placeholder: "smtp.example.com:587" },
      TOTP_FIELD,
    ],
  },
  {
    id: "server", name: "Server Login", icon: "🖥️",
    fields: [
      { label: "Host", placeholder: "server.example.com" },
      { label: "Port", placeholder: "22" },
      { label: "Username", placeholder: "root" },
      { label: "Password" },
      { label: "Notes", placeholder: "What runs here, who else has access" },
    ],
  },
  {
    id: "ssh", name: "SSH Key", icon: "🔑",
    fields: [
      { label: "Host", placeholder: "server.example.com" },
      { label: "Username", placeholder: "deploy" },
      {
        label: "Private Key", key: "private_key", placeholder: "Paste the whole key file",
        hint: "Stored on one line. Tag the page ssh-key and the SSH agent offers this key to ssh and git without it ever leaving the vault.",
      },
      { label: "Passphrase", key: "passphrase", placeholder: "If the key has one" },
      { label: "Public Key", key: "public_key", placeholder: "ssh-ed25519 AAAA..." },
    ],
  },
  {
    id: "database", name: "Database", icon: "🗄️",
    fields: [
      { label: "Host", placeholder: "db.example.com" },
      { label: "Port", placeholder: "5432" },
      { label: "Database", placeholder: "app_production" },
      { label: "Username" },
      { label: "Password" },
      { label: "Connection String", key: "connection_string", placeholder: "postgres://user:password@db.example.com:5432/app_production" },
    ],
  },
  {
    id: "api", name: "API Key", icon: "🧩",
    fields: [
      { label: "Service", placeholder: "GitHub, OpenAI, Anthropic, Stripe..." },
      { label: "API Key", key: "api_key" },
      { label: "API Secret", key: "api_secret", placeholder: "If the service gives a second value" },
      { label: "Endpoint", placeholder: "https://api.example.com/v1" },
      { label: "Rotate Every", placeholder: "90 days", hint: "A note for you; the rotation reminder in Settings works from the secret's age." },
    ],
  },
  {
    id: "env", name: "Environment Variable", icon: "⚙️",
    fields: [
      { label: "Variable", placeholder: "DATABASE_URL" },
      { label: "Value" },
      {
        label: "Used By", placeholder: "The program or job that reads it",
        hint: "The command line's run can hand this value to a command as an environment variable without printing it.",
      },
    ],
  },
  {
    id: "licence", name: "Software Licence", icon: "📄",
    fields: [
      { label: "Product", placeholder: "Name and version" },
      { label: "Licence Key", key: "license_key" },
      { label: "Registered To", placeholder: "Name or email on the licence" },
      { label: "Purchase Date", placeholder: "YYYY-MM-DD" },
      { label: "Seats", placeholder: "How many installs it allows" },
    ],
  },
  {
    id: "card", name: "Credit Card", icon: "💳",
    fields: [
      { label: "Card Number", key: "card_number", placeholder: "4111 1111 1111 1111" },
      { label: "Cardholder", placeholder: "Name on card" },
      { label: "Expiry", placeholder: "MM/YY" },
      { label: "CVV", placeholder: "123" },
      { label: "PIN" },
    ],
  },
  {
    id: "bank", name: "Bank Account", icon: "🏦",
    fields: [
      { label: "Bank", placeholder: "Bank name" },
      { label: "Account Number", key: "account_number" },
      { label: "IFSC / SWIFT / Routing", key: "bank_code" },
      { label: "Branch" },
      { label: "Type", placeholder: "Savings / Current" },
    ],
  },
  {
    id: "wifi", name: "Wi-Fi Network", icon: "📶",
    fields: [
      { label: "SSID", placeholder: "Network name" },
      { label: "Password" },
      { label: "Security", placeholder: "WPA2 / WPA3" },
    ],
  },
  {
    id: "identity", name: "Identity Document", icon: "🪪",
    fields: [
      { label: "Type", placeholder: "Passport / Licence / Aadhaar" },
      { label: "Number", key: "document_number" },
      { label: "Issue Date", placeholder: "YYYY-MM-DD" },
      { label: "Expiry Date", placeholder: "YYYY-MM-DD" },
      { label: "Authority" },
    ],
  },
  {
    id: "crypto", name: "Crypto Wallet", icon: "🪙",
    fields: [
      { label: "Wallet", placeholder: "Which wallet or exchange" },
      { label: "Address", placeholder: "The public address" },
      {
        label: "Seed Phrase", key: "seed_phrase", placeholder: "The recovery words, in order",
        hint: "Anyone with these words owns the funds. Stored on one line, encrypted like every secret.",
      },
      { label: "Passphrase", key: "passphrase", placeholder: "If the wallet has one" },
    ],
  },
];

export const writtenKey = (f: TemplateField) => f.key ?? f.label;

// A user's saved template as `get_templates` answers it.
export interface SavedTemplate {
  id: string;
  name: string;
  icon: string;
  fields: { key: string; label: string; field_type: string; default_value: string | null; required: boolean }[];
  use_count: number;
  created_at: string;
}
export function fromSaved(t: SavedTemplate): Template {
  return {
    id: `saved:${t.id}`,
    name: t.name,
    icon: t.icon || "🔐",
    fields: (t.fields ?? []).map((f) => ({ label: f.label || f.key, key: f.key, value: f.default_value ?? undefined })),
  };
}

// Each line break with the blanks around it becomes one blank.
export function oneLine(v: string): string {
  return trim(v.replace(/[ \t]*\r?\n[ \t\r\n]*/g, " "));
}

export interface Row {
  key: string;
  value: string;
  fixed?: boolean; // a template's own field: left out while its value is blank
}

export const ENDS_BLOCK = "this value would end the secret block; give it a key";
export const KEY_COLON = "a key cannot hold \":\"; it would read back as part of the value";
export const KEY_FENCE = "this key would open a code fence and leave the rest of the block in clear; choose another key";

// A line the block walker would take as the closing line or as a code fence.
function breaksBlock(line: string): boolean {
  const t = trim(line);
  return t === ":::" || /^(`{3,}|~{3,})/.test(t);
}

export type Inserted = { text: string } | { error: string; row: number };

// The block the dialog inserts, or the first field it must refuse.
export function secretBlockText(label: string, rows: Row[]): Inserted {
  const lines: string[] = [];
  for (let i = 0; i < rows.length; i++) {
    const key = oneLine(rows[i].key);
    const value = oneLine(rows[i].value);
    if (!value && (!key || rows[i].fixed)) continue;
    if (!key) {
      if (breaksBlock(value)) return { error: ENDS_BLOCK, row: i };
      lines.push(value);
      continue;
    }
    if (key.includes(":")) return { error: KEY_COLON, row: i };
    if (breaksBlock(key)) return { error: KEY_FENCE, row: i };
    lines.push(value ? `${key}: ${value}` : `${key}:`);
  }
  return { text: `:::secret[${escapeLabel(oneLine(label))}]\n${lines.join("\n")}${lines.length ? "\n" : ""}:::\n` };
}

const NO_GENERATOR = ["seed", "mnemonic", "card", "account", "backup", "recovery", "totp", "otp", "2fa", "authenticator", "licence", "license"];
const EXACT = ["pin", "cvv", "key", "pass", "passwd", "pwd", "cvc"];

export function offersGenerator(key: string): boolean {
  const k = trim(key).toLowerCase();
  if (!k || NO_GENERATOR.some((w) => k.includes(w))) return false;
  if (/password|passphrase|secret|token/.test(k)) return true;
  if (/api[ _-]?key|private[ _-]?key|connection[ _-]?string/.test(k)) return true;
  return EXACT.includes(k);
}

export interface QuickRequest {
  cmd: "generate_pin" | "generate_passphrase" | "generate_password";
  options: Record<string, unknown>;
}
export function quickRequest(key: string): QuickRequest {
  const k = trim(key).toLowerCase();
  if (k === "pin") return { cmd: "generate_pin", options: { length: 6 } };
  if (k === "cvv") return { cmd: "generate_pin", options: { length: 4 } };
  if (k === "passphrase") return { cmd: "generate_passphrase", options: { word_count: 6, separator: "-", capitalize: true } };
  if (k.includes("api")) return { cmd: "generate_password", options: { length: 32, uppercase: true, lowercase: true, numbers: true, special: false } };
  return { cmd: "generate_password", options: { length: 16, uppercase: true, lowercase: true, numbers: true, special: true } };
}

export const isTotpKey = (key: string) => ["totp", "otp", "otp_secret", "authenticator", "2fa"].includes(trim(key).toLowerCase());
