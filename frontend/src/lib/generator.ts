// The generator's tabs and the options record each one sends to the back end.
export const GENERATOR_TABS = ["Password", "Passphrase", "Memorable", "PIN", "UUID", "Strength"] as const;
export type GeneratorTab = (typeof GENERATOR_TABS)[number];

export type GeneratorCommand = "generate_password" | "generate_passphrase" | "generate_memorable" | "generate_pin" | "generate_uuid";

export interface GeneratorOptions {
  length: number;
  uppercase: boolean;
  lowercase: boolean;
  numbers: boolean;
  special: boolean;
  excludeAmbiguous: boolean;
  words: number;
  separator: string;
  capitalize: boolean;
  includeNumber: boolean;
  wordList: "eff" | "bip39";
  style: "pronounceable" | "pattern";
  syllables: number;
  pinLength: number;
}

export const DEFAULT_OPTIONS: GeneratorOptions = {
  length: 20,
  uppercase: true,
  lowercase: true,
  numbers: true,
  special: true,
  excludeAmbiguous: true,
  words: 6,
  separator: "-",
  capitalize: false,
  includeNumber: false,
  wordList: "eff",
  style: "pronounceable",
  syllables: 4,
  pinLength: 6,
};

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, Math.round(v) || lo));

// The command and its `options` for a tab; null for the tabs that generate nothing.
export function generatorRequest(tab: GeneratorTab, o: GeneratorOptions): { cmd: GeneratorCommand; genType: string; options: Record<string, unknown> | null } | null {
  switch (tab) {
    case "Password":
      return {
        cmd: "generate_password",
        genType: "password",
        options: {
          length: clamp(o.length, 4, 128),
          uppercase: o.uppercase,
          lowercase: o.lowercase,
          numbers: o.numbers,
          special: o.special,
          exclude_ambiguous: o.excludeAmbiguous,
        },
      };
    case "Passphrase":
      return {
        cmd: "generate_passphrase",
        genType: "passphrase",
        options: { word_count: clamp(o.words, 3, 20), separator: o.separator, capitalize: o.capitalize, include_number: o.includeNumber, word_list: o.wordList },
      };
    case "Memorable":
      return { cmd: "generate_memorable", genType: "memorable", options: { style: o.style, syllable_count: clamp(o.syllables, 2, 10), word_count: clamp(o.words, 3, 20) } };
    case "PIN":
      return { cmd: "generate_pin", genType: "pin", options: { length: clamp(o.pinLength, 4, 12) } };
    case "UUID":
      return { cmd: "generate_uuid", genType: "uuid", options: null };
    default:
      return null;
  }
}

// A generated value from any of the replies' forms.
export function generatedText(reply: unknown): string {
  if (typeof reply === "string") return reply;
  if (reply && typeof reply === "object") {
    const r = reply as Record<string, unknown>;
    for (const k of ["value", "password", "passphrase", "uuid"]) if (typeof r[k] === "string") return r[k] as string;
  }
  return "";
}
