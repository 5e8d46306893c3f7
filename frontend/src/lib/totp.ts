// Authenticator codes (TOTP, RFC 6238) computed in the interface only; neither the key nor
// the code leaves it.
export type TotpAlgorithm = "SHA1" | "SHA256" | "SHA512";
export interface TotpKey {
  secret: Uint8Array;
  period: number;
  digits: number;
  algorithm: TotpAlgorithm;
}

const B32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

export function base32Decode(text: string): Uint8Array | null {
  const clean = text.replace(/[\s=-]/g, "").toUpperCase();
  if (!clean) return null;
  const out: number[] = [];
  let bits = 0;
  let acc = 0;
  for (const c of clean) {
    const v = B32.indexOf(c);
    if (v < 0) return null;
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push((acc >> bits) & 0xff);
    }
  }
  return out.length ? new Uint8Array(out) : null;
}

// An otpauth:// URI or a bare base32 key; null when neither gives a usable key.
export function parseTotp(value: string): TotpKey | null {
  const v = value.trim();
  if (/^otpauth:\/\//i.test(v)) {
    let url: URL;
    try {
      url = new URL(v);
    } catch {
      return null;
    }
    const q = url.searchParams;
    const secret = base32Decode(q.get("secret") ?? "");
    const period = q.has("period") ? Number(q.get("period")) : 30;
    const digits = q.has("digits") ? Number(q.get("digits")) : 6;
    const algorithm = (q.get("algorithm") ?? "SHA1").toUpperCase();
    if (!secret || !Number.isInteger(period) || period < 1 || !Number.isInteger(digits) || digits < 1 || digits > 10) return null;
    if (algorithm !== "SHA1" && algorithm !== "SHA256" && algorithm !== "SHA512") return null;
    return { secret, period, digits, algorithm };
  }
  const secret = base32Decode(v);
  return secret ? { secret, period: 30, digits: 6, algorithm: "SHA1" } : null;
}

const HASH: Record<TotpAlgorithm, string> = { SHA1: "SHA-1", SHA256: "SHA-256", SHA512: "SHA-512" };

// The code for the time step holding `unixSeconds`.
export async function totpCode(key: TotpKey, unixSeconds: number): Promise<string> {
  const step = Math.floor(unixSeconds / key.period);
  const counter = new Uint8Array(8);
  let n = step;
  for (let i = 7; i >= 0; i--) {
    counter[i] = n % 256;
    n = Math.floor(n / 256);
  }
  const hmacKey = await crypto.subtle.importKey("raw", key.secret as BufferSource, { name: "HMAC", hash: HASH[key.algorithm] }, false, ["sign"]);
  const mac = new Uint8Array(await crypto.subtle.sign("HMAC", hmacKey, counter));
  const off = mac[mac.length - 1] & 0x0f;
  const bin = ((mac[off] & 0x7f) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
  return String(bin % 10 ** key.digits).padStart(key.digits, "0");
}

export const secondsLeft = (key: TotpKey, unixSeconds: number) => key.period - (Math.floor(unixSeconds) % key.period);
