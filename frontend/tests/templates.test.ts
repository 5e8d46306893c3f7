import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { parseCards } from "../src/lib/blocks";
import {
  BUILTIN_TEMPLATES, ENDS_BLOCK, KEY_COLON, KEY_FENCE, offersGenerator, quickRequest, secretBlockText, writtenKey, type Row,
} from "../src/lib/templates";
import { parseTotp, totpCode, type TotpAlgorithm } from "../src/lib/totp";

const tpl = (name: string) => BUILTIN_TEMPLATES.find((t) => t.name === name)!;
const rows = (name: string, values: Record<string, string>): Row[] =>
  tpl(name).fields.map((f) => ({ key: writtenKey(f), value: values[f.label] ?? "", fixed: true }));
const text = (label: string, r: Row[]) => {
  const out = secretBlockText(label, r);
  if (!("text" in out)) throw new Error(out.error);
  return out.text;
};

const CASES: { name: string; label: string; rows: Row[]; want: string }[] = [
  { name: "only a password", label: "Website Login", rows: rows("Website Login", { Password: "hunter2" }), want: ":::secret[Website Login]\nPassword: hunter2\n:::\n" },
  {
    name: "a multi-line key as one line",
    label: "SSH Key",
    rows: rows("SSH Key", { "Private Key": "-----BEGIN KEY-----\n  abc\r\ndef  \n-----END KEY-----" }),
    want: ":::secret[SSH Key]\nprivate_key: -----BEGIN KEY----- abc def -----END KEY-----\n:::\n",
  },
  { name: "a bare value", label: "Mine", rows: [{ key: "", value: "just-a-value" }, { key: "", value: "" }, { key: "note", value: "x" }], want: ":::secret[Mine]\njust-a-value\nnote: x\n:::\n" },
  { name: "a label with ] and \\", label: "a]b\\c", rows: [{ key: "k", value: "v" }], want: ":::secret[a\\]b\\\\c]\nk: v\n:::\n" },
];

describe("inserted block text", () => {
  it.each(CASES)("$name", ({ label, rows: r, want }) => {
    expect(text(label, r)).toBe(want);
    const [card] = parseCards(want);
    expect(card.label).toBe(label);
  });

  it.each([
    [{ key: "", value: ":::" }, ENDS_BLOCK],
    [{ key: "", value: "  :::  " }, ENDS_BLOCK],
    [{ key: "", value: "```js" }, ENDS_BLOCK],
    [{ key: "", value: "~~~" }, ENDS_BLOCK],
    [{ key: "a:b", value: "v" }, KEY_COLON],
    [{ key: "```", value: "v" }, KEY_FENCE],
  ] as [Row, string][])("refuses %o", (row, message) => {
    expect(secretBlockText("L", [{ key: "user", value: "u" }, row, { key: "password", value: "p" }])).toEqual({ error: message, row: 1 });
  });

  const devhost = process.env.NUVREL_DEVHOST;
  it.skipIf(!devhost)("reads back unchanged through the pages module", () => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), "nuvrel-tpl-"));
    try {
      const content = CASES.map((c) => text(c.label, c.rows)).join("\n");
      const out = execFileSync(
        devhost!,
        ["call", "--vault", path.join(work, "v"), "--password", "correct horse battery staple",
          "create_page", JSON.stringify({ title: "Templates", folder: "general", content }), "list_secrets", "{}"],
        { env: { ...process.env, HOME: work, XDG_DATA_HOME: path.join(work, "data") }, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] },
      ).trim().split("\n");
      const page = JSON.parse(out[out.length - 2]);
      const secrets = JSON.parse(out[out.length - 1]);
      expect(secrets.map((s: { label: string }) => s.label).sort()).toEqual(CASES.map((c) => c.label).sort());
      const onDisk = fs.readFileSync(path.join(work, "v", page.path), "utf8");
      expect(onDisk).not.toContain("hunter2");
      expect(onDisk).not.toContain("just-a-value");
      const back = JSON.parse(
        execFileSync(devhost!, ["call", "--vault", path.join(work, "v"), "--password", "correct horse battery staple", "read_page", JSON.stringify({ path: page.path })], {
          env: { ...process.env, HOME: work, XDG_DATA_HOME: path.join(work, "data") },
          encoding: "utf8",
          stdio: ["ignore", "pipe", "ignore"],
        }).trim().split("\n").pop()!,
      );
      expect(parseCards(back.content).map((c) => [c.label, c.fields])).toEqual(parseCards(content).map((c) => [c.label, c.fields]));
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  }, 120_000);
});

describe("quick generator", () => {
  const offered: Record<string, boolean> = {
    URL: false, Username: false, Password: true, totp: false, "Backup Codes": false, Email: false, "IMAP Server": false, "SMTP Server": false,
    Host: false, Port: false, Notes: false, private_key: true, passphrase: true, public_key: false, Database: false, connection_string: true,
    Service: false, api_key: true, api_secret: true, Endpoint: false, "Rotate Every": false, Variable: false, Value: false, "Used By": false,
    Product: false, license_key: false, "Registered To": false, "Purchase Date": false, Seats: false, card_number: false, Cardholder: false,
    Expiry: false, CVV: true, PIN: true, Bank: false, account_number: false, bank_code: false, Branch: false, Type: false, SSID: false,
    Security: false, document_number: false, "Issue Date": false, "Expiry Date": false, Authority: false, Wallet: false, Address: false, seed_phrase: false,
  };
  it("covers every key the templates write", () => {
    const keys = new Set(BUILTIN_TEMPLATES.flatMap((t) => t.fields.map(writtenKey)));
    expect([...keys].sort()).toEqual(Object.keys(offered).sort());
    for (const k of keys) expect([k, offersGenerator(k)]).toEqual([k, offered[k]]);
  });
  it.each([
    ["api key", true], ["API-Key", true], ["private key", true], ["privatekey", true], ["key", true], ["pwd", true], ["cvc", true],
    ["token", true], ["recovery token", false], ["otp secret", false], ["", false], ["  ", false], ["keys", false], ["pins", false],
  ])("%s → %s", (k, want) => expect(offersGenerator(k as string)).toBe(want));
  it.each([
    ["PIN", "generate_pin", { length: 6 }],
    ["CVV", "generate_pin", { length: 4 }],
    ["passphrase", "generate_passphrase", { word_count: 6, separator: "-", capitalize: true }],
    ["api_secret", "generate_password", { length: 32, uppercase: true, lowercase: true, numbers: true, special: false }],
    ["Password", "generate_password", { length: 16, uppercase: true, lowercase: true, numbers: true, special: true }],
  ])("%s fills from %s", (k, cmd, options) => expect(quickRequest(k as string)).toEqual({ cmd, options }));
});

describe("authenticator codes", () => {
  // RFC 6238 appendix B: the ASCII seeds of 20, 32 and 64 bytes, 8 digits.
  const seed = (n: number) => "12345678901234567890".repeat(4).slice(0, n);
  const b32 = (s: string) => {
    const A = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    let bits = "", out = "";
    for (const c of s) bits += c.charCodeAt(0).toString(2).padStart(8, "0");
    for (let i = 0; i < bits.length; i += 5) out += A[parseInt(bits.slice(i, i + 5).padEnd(5, "0"), 2)];
    return out;
  };
  const uri = (alg: TotpAlgorithm, n: number) => `otpauth://totp/x?secret=${b32(seed(n))}&digits=8&algorithm=${alg}`;
  const VECTORS: [number, string, string, string][] = [
    [59, "94287082", "46119246", "90693936"],
    [1111111109, "07081804", "68084774", "25091201"],
    [1111111111, "14050471", "67062674", "99943326"],
    [1234567890, "89005924", "91819424", "93441116"],
    [2000000000, "69279037", "90698825", "38618901"],
    [20000000000, "65353130", "77737706", "47863826"],
  ];
  it.each(VECTORS)("at %i", async (t, sha1, sha256, sha512) => {
    expect(await totpCode(parseTotp(uri("SHA1", 20))!, t)).toBe(sha1);
    expect(await totpCode(parseTotp(uri("SHA256", 32))!, t)).toBe(sha256);
    expect(await totpCode(parseTotp(uri("SHA512", 64))!, t)).toBe(sha512);
  });
  it("reads bare keys and the URI's period", async () => {
    const bare = parseTotp(b32(seed(20)).toLowerCase().replace(/(.{4})/g, "$1 ") + "==")!;
    expect(bare).toMatchObject({ period: 30, digits: 6, algorithm: "SHA1" });
    expect(await totpCode(bare, 59)).toBe("287082");
    expect(await totpCode(parseTotp(`otpauth://totp/x?secret=${b32(seed(20))}&period=60`)!, 118)).toBe("287082");
  });
  it.each(["", "not base32 1!", "otpauth://totp/x", "otpauth://totp/x?secret=GEZDGNBV&algorithm=MD5", "otpauth://totp/x?secret=GEZDGNBV&digits=0"])(
    "refuses %j",
    (v) => expect(parseTotp(v)).toBeNull(),
  );
});
