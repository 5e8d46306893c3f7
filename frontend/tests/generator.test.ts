// The generator's option records and the extension map laid over the defaults.
import { expect, test } from "vitest";
import { DEFAULT_OPTIONS, generatedText, generatorRequest } from "../src/lib/generator";
import { EXTENSIONS, extensionsOn } from "../src/lib/sections";

test("each tab sends its own command and keys, clamped to the allowed ranges", () => {
  expect(generatorRequest("Password", { ...DEFAULT_OPTIONS, length: 500 })).toEqual({
    cmd: "generate_password",
    genType: "password",
    options: { length: 128, uppercase: true, lowercase: true, numbers: true, special: true, exclude_ambiguous: true },
  });
  expect(generatorRequest("Passphrase", DEFAULT_OPTIONS)?.options).toEqual({ word_count: 6, separator: "-", capitalize: false, include_number: false, word_list: "eff" });
  expect(generatorRequest("PIN", { ...DEFAULT_OPTIONS, pinLength: 2 })?.options).toEqual({ length: 4 });
  expect(generatorRequest("UUID", DEFAULT_OPTIONS)).toMatchObject({ cmd: "generate_uuid", options: null });
  expect(generatorRequest("Strength", DEFAULT_OPTIONS)).toBeNull();
  expect(generatedText({ value: "x", entropy_bits: 3 })).toBe("x");
  expect(generatedText("y")).toBe("y");
});

test("extensions are on unless the stored map turns them off", () => {
  const on = extensionsOn({ mermaid: false, unknown: false, math: "no" });
  expect(Object.keys(on)).toEqual([...EXTENSIONS]);
  expect(on.mermaid).toBe(false);
  expect(on.math).toBe(true);
  expect(Object.values(extensionsOn(null)).every(Boolean)).toBe(true);
});
