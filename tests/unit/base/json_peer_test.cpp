// Differential check of the parser against Python's json module on mutated inputs: both must
// accept and refuse the same texts (leaving out the forms Python accepts beyond the grammar).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "support/hex.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace json = nuvrel::base::json;

namespace {

using nuvrel::testing::hex;

// Prints one verdict for each line of the input file, in order. Python turns a number such as
// 1e999 into infinity where the parser reports it as out of range, so texts holding an infinite
// number are marked skip instead of ok.
const char* kJsonChecker = R"PY(
import json, math, sys
def has_inf(v):
    if isinstance(v, float): return math.isinf(v)
    if isinstance(v, list): return any(has_inf(x) for x in v)
    if isinstance(v, dict): return any(has_inf(x) for x in v.values())
    return False
for line in open(sys.argv[1], 'rb'):
    raw = bytes.fromhex(line.strip().decode())
    try:
        v = json.loads(raw.decode('utf-8'))
        print('skip' if has_inf(v) else 'ok')
    except (ValueError, UnicodeDecodeError):
        print('err')
)PY";

}  // namespace

TEST(JsonPeer, AcceptsAndRefusesWhatPythonDoes) {
    // The seeds go in unchanged first, then serve as the base for the edited texts.
    const std::vector<std::string> seeds = {
        R"({"a": [1, -2.5e3, true, false, null], "b": {"c": "d\u00e9\n"}})",
        R"([0, -0, 0.0, 1E+2, 1e-2, 123456789012345678901234567890, "\\\/\b\f\r\t\""])",
        R"({"k":"\ud83d\ude00","":[[],{}]})",
        " \t\r\n\"plain\" \n",
        "[\"\xC3\xA9\xE2\x82\xAC\"]",
    };
    // Pieces of the grammar, letters of the literals, a control byte and stray UTF-8 bytes, so
    // that an edit often lands close to valid JSON.
    const std::string alphabet = "{}[],:\"\\-+.eE0123456789 \tnultrfasx\x01\xC3\xA9\xFF/u";
    // The fixed seed and the plain remainders give the same inputs on every run, so a failure can
    // be repeated.
    std::mt19937 rng(12345);
    std::vector<std::string> inputs;
    for (const auto& s : seeds) inputs.push_back(s);
    for (int n = 0; n < 3000; ++n) {
        std::string s = seeds[rng() % seeds.size()];
        int edits = 1 + static_cast<int>(rng() % 3);
        // Erasing could empty the text, and a remainder by a size of zero is undefined.
        for (int e = 0; e < edits && !s.empty(); ++e) {
            std::size_t at = rng() % s.size();
            switch (rng() % 3) {
                case 0:
                    s.erase(at, 1);
                    break;
                case 1:
                    s.insert(s.begin() + static_cast<long>(at), alphabet[rng() % alphabet.size()]);
                    break;
                default:
                    s[at] = alphabet[rng() % alphabet.size()];
            }
        }
        // Python reads these beyond the grammar: NaN/Infinity and lone surrogate escapes.
        if (s.find("NaN") != std::string::npos || s.find("Infinity") != std::string::npos) continue;
        if (s.find("\\ud") != std::string::npos || s.find("\\uD") != std::string::npos) continue;
        inputs.push_back(s);
    }
    nuvrel::testing::TempDir dir;
    std::string listing;
    // Hex keeps each input on one line even when it holds newlines or bytes that are not UTF-8.
    for (const auto& s : inputs) listing += hex(s) + "\n";
    ASSERT_TRUE(nuvrel::base::atomic_write(dir / "inputs.txt", std::string_view(listing)));
    ASSERT_TRUE(nuvrel::base::atomic_write(dir / "check.py", std::string_view(kJsonChecker)));
    auto r = nuvrel::testing::run_command("/usr/bin/python3 " + (dir / "check.py").string() + " " +
                                          (dir / "inputs.txt").string());
    ASSERT_EQ(r.exit_code, 0);
    std::vector<std::string> verdicts;
    std::size_t start = 0;
    // Only text ended by a newline counts as a verdict, so a last line cut short is left out and
    // the size check below catches it.
    for (std::size_t i; (i = r.out.find('\n', start)) != std::string::npos; start = i + 1)
        verdicts.push_back(r.out.substr(start, i - start));
    // Verdicts are matched to inputs by position alone, so one lost or extra line would shift all
    // that follow.
    ASSERT_EQ(verdicts.size(), inputs.size());
    int accepted = 0, refused = 0;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        if (verdicts[k] == "skip") continue;
        auto ours = json::parse(inputs[k]);
        EXPECT_EQ(ours.has_value(), verdicts[k] == "ok")
            << "input: " << inputs[k] << "\nours: " << (ours ? "ok" : ours.error().to_string());
        (verdicts[k] == "ok" ? accepted : refused)++;
    }
    // Both outcomes must be well represented for the comparison to mean anything.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 100);
}
