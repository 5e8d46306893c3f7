#!/usr/bin/python3
"""Judges the generators' output gathered by tests/e2e/generators.sh (argument: that folder)."""
import json
import math
import os
import pathlib
import stat
import string
import sys

import diceware

W = pathlib.Path(sys.argv[1])
P_LIMIT = 0.001
problems = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        problems.append(what)


def load(name):
    return json.loads((W / name).read_text(encoding="utf-8"))


def upper_gamma_q(a, x):
    """Regularised upper incomplete gamma Q(a, x), by series below a+1 and continued fraction above."""
    if x <= 0:
        return 1.0
    lg = math.lgamma(a)
    if x < a + 1:
        term = total = 1.0 / a
        n = a
        for _ in range(100000):
            n += 1
            term *= x / n
            total += term
            if abs(term) < abs(total) * 1e-15:
                break
        return 1.0 - total * math.exp(-x + a * math.log(x) - lg)
    tiny = 1e-300
    b = x + 1 - a
    c = 1 / tiny
    d = 1 / b
    h = d
    for i in range(1, 100000):
        an = -i * (i - a)
        b += 2
        d = an * d + b
        d = tiny if abs(d) < tiny else d
        c = b + an / c
        c = tiny if abs(c) < tiny else c
        d = 1 / d
        delta = d * c
        h *= delta
        if abs(delta - 1) < 1e-15:
            break
    return math.exp(-x + a * math.log(x) - lg) * h


def chi_square_p(observed, expected):
    stat_ = sum((o - e) ** 2 / e for o, e in zip(observed, expected))
    df = len(observed) - 1
    return upper_gamma_q(df / 2, stat_ / 2)


# Sanity of the p-value routine against known critical values (df 9 and 89 at 0.001).
assert abs(upper_gamma_q(9 / 2, 27.877 / 2) - 0.001) < 2e-5
assert abs(upper_gamma_q(89 / 2, 135.978 / 2) - 0.001) < 2e-5

UPPER, LOWER, DIGITS = string.ascii_uppercase, string.ascii_lowercase, string.digits
SYMBOLS = "!@#$%^&*()-_=+[]{}|;:,.<>?/~"
POOL = UPPER + LOWER + DIGITS + SYMBOLS

# 1000 passwords, length 32, four classes.
pw = load("passwords.json")
check(len(pw) == 1000 and all(len(p) == 32 for p in pw), "1000 passwords of 32 characters")
check(all(set(p) <= set(POOL) for p in pw), "passwords use only the 90 characters")
check(all(any(c in cls for c in p) for p in pw for cls in (UPPER, LOWER, DIGITS, SYMBOLS)),
      "every password holds every class")
# One character of each class comes first, the rest from the pool; the shuffle spreads both over
# every position. So a character of a class of k members is expected 1/k + 28/90 times a password.
per_password = {c: 1 / len(cls) + 28 / 90 for cls in (UPPER, LOWER, DIGITS, SYMBOLS) for c in cls}
counts = {c: 0 for c in POOL}
for p in pw:
    for c in p:
        counts[c] += 1
p_chars = chi_square_p([counts[c] for c in POOL], [per_password[c] * len(pw) for c in POOL])
check(p_chars > P_LIMIT, f"chi-square over the 90 characters: p = {p_chars:.4f}")
# Every position against the same expectation; the 32 columns' statistics add up to one test
# (df 32 x 89; the columns share passwords, so the sum is close to, not exactly, chi-square).
total_stat, worst = 0.0, 1.0
for pos in range(32):
    col = {c: 0 for c in POOL}
    for p in pw:
        col[p[pos]] += 1
    exp = [per_password[c] / 32 * len(pw) for c in POOL]
    obs = [col[c] for c in POOL]
    total_stat += sum((o - e) ** 2 / e for o, e in zip(obs, exp))
    worst = min(worst, chi_square_p(obs, exp))
p_pos = upper_gamma_q(32 * 89 / 2, total_stat / 2)
check(p_pos > P_LIMIT, f"chi-square over the positions (32 x 90 cells): p = {p_pos:.4f} (lowest single position {worst:.4f})")
# Classes by position: each position holds a class as often as the class's share predicts.
class_share = [sum(per_password[c] for c in cls) / 32 for cls in (UPPER, LOWER, DIGITS, SYMBOLS)]
stat_cls = 0.0
for pos in range(32):
    obs = [sum(1 for p in pw if p[pos] in cls) for cls in (UPPER, LOWER, DIGITS, SYMBOLS)]
    stat_cls += sum((o - s * len(pw)) ** 2 / (s * len(pw)) for o, s in zip(obs, class_share))
p_cls = upper_gamma_q(32 * 3 / 2, stat_cls / 2)
check(p_cls > P_LIMIT, f"chi-square of classes by position: p = {p_cls:.4f}")

# 1000 EFF passphrases: only words of the Debian list.
eff_path = pathlib.Path(diceware.__file__).parent / "wordlists" / "wordlist_en_eff.txt"
eff = {line.split("\t")[1] for line in eff_path.read_text(encoding="ascii").splitlines()}
pp = load("passphrases.json")
check(len(pp) == 1000 and all(len(x.split(" ")) == 6 for x in pp), "1000 passphrases of six words")
check(all(w in eff for x in pp for w in x.split(" ")), "every word is in Debian's wordlist_en_eff.txt")

# 1000 PINs of 12 digits.
pins = load("pins.json")
check(len(pins) == 1000 and all(len(x) == 12 and x.isdigit() for x in pins), "1000 PINs of 12 digits")
digit_counts = [sum(x.count(d) for x in pins) for d in DIGITS]
p_pin = chi_square_p(digit_counts, [1200.0] * 10)
check(p_pin > P_LIMIT, f"chi-square of PIN digits over 0-9: p = {p_pin:.4f}")

# 300 distinct symbols: ends, draws only from them, uniformly.
wide_set = [chr(0x100 + i) for i in range(300)]
one = load("wide_one.json")
check(len(one["value"]) == 128 and set(one["value"]) <= set(wide_set), "300-symbol password: 128 of the given characters")
check(abs(one["entropy_bits"] - 128 * math.log2(300)) < 1e-9, "300-symbol password: 128 x log2(300) bits")
wide = load("wide_bulk.json")
check(len(wide) == 1000 and all(set(x) <= set(wide_set) for x in wide), "1000 300-symbol passwords from the set only")
wc = {c: 0 for c in wide_set}
for x in wide:
    for c in x:
        wc[c] += 1
p_wide = chi_square_p([wc[c] for c in wide_set], [128 * 1000 / 300] * 300)
check(p_wide > P_LIMIT, f"chi-square over the 300 symbols: p = {p_wide:.4f}")

# The figures.
bip = (W / "bip39.json").read_text(encoding="utf-8")
check('"entropy_bits":132.0,' in bip and len(json.loads(bip)["value"].split("-")) == 12, "bip39, 12 words: 132.0 bits")
pin6 = load("pin6.json")
check(round(pin6["entropy_bits"], 2) == 19.93 and pin6["strength"]["label"] == "Very Weak" and len(pin6["value"]) == 6,
      "PIN of 6: 19.93 bits, Very Weak")
empty = load("empty.json")
check(empty["score"] == 0 and empty["crack_time_display"] == "instant" and len(empty["suggestions"]) == 3
      and list(empty) == ["entropy_bits", "crack_time_display", "score", "label", "suggestions"],
      "empty password: score 0, instant, three suggestions")
for name in ("eighty_check.json", "eighty_gen.json"):
    r = load(name)
    s = r.get("strength", r)
    check(s["entropy_bits"] == 80.0 and s["crack_time_display"] == "192 centuries", f"{name}: 80 bits, 192 centuries")

# Export.
out = W / "out.csv"
check(load("export_ok.json") is None, "export replies null")
check(stat.S_IMODE(os.stat(out).st_mode) == 0o600, "export file is 0600")
check(out.read_bytes() == b"value\n\"'=1+1\"\n\"a\"\"b\"\n", "csv holds '=1+1 and a\"\"b")
check((W / "kept.csv").read_bytes() == b"earlier", "format CSV leaves the existing file unchanged")
check(load("export_csv_upper.json") == "Unknown export format: CSV", "format CSV refused")
lines = (W / "export_vault.json").read_text(encoding="utf-8").splitlines()
check(len(lines) == 2 and "recovery_key" in json.loads(lines[0]), "vault created")
check(len(lines) == 2 and json.loads(lines[1]) == (
    "crypto error: refusing to export secrets into the vault directory — the file would be committed and synced "
    "in cleartext. Choose a location outside the vault."), "export into the open vault refused")
check(not (W / "vault" / "general" / "gen.csv").exists(), "nothing written into the vault")

sys.exit(1 if problems else 0)
