// The UTF-8 checks against Python's decoder on random byte strings: the same first error
// (index, length, or a sequence cut off by the end) and the same repaired text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "support/hex.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace utf8 = nuvrel::base::utf8;

namespace {

using nuvrel::testing::hex;

// Prints one line for each input: the verdict in the wording of utf8_error, a bar, and the
// repaired text. The error's start and end give the index and the length, and Python's reason
// tells a sequence cut off by the end from a wrong byte. The repaired text is sent as hex, so no
// byte in it can break the line format.
const char* kUtf8Checker = R"PY(
import sys
for line in open(sys.argv[1]):
    raw = bytes.fromhex(line.strip())
    try:
        raw.decode('utf-8')
        verdict = 'ok'
    except UnicodeDecodeError as e:
        if e.reason == 'unexpected end of data':
            verdict = 'incomplete utf-8 byte sequence from index %d' % e.start
        else:
            verdict = 'invalid utf-8 sequence of %d bytes from index %d' % (e.end - e.start, e.start)
    print(verdict + '|' + raw.decode('utf-8', 'replace').encode('utf-8').hex())
)PY";

}  // namespace

TEST(Utf8Peer, ErrorsAndRepairMatchPython) {
    // Bytes drawn mostly from the interesting edges of the encoding.
    const unsigned char pool[] = {'a',  0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                  0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    std::mt19937 rng(777);
    std::vector<std::string> inputs;
    for (int n = 0; n < 4000; ++n) {
        std::string s(1 + rng() % 6, '\0');
        // The pool holds bounds that differ by first byte: after E0 the second byte starts at A0,
        // after ED it ends at 9F, after F0 it starts at 90 and after F4 it ends at 8F.
        for (auto& c : s) c = static_cast<char>(pool[rng() % sizeof pool]);
        inputs.push_back(s);
    }
    nuvrel::testing::TempDir dir;
    std::string listing;
    // One line for each input, in order, so that output line k answers input k.
    for (const auto& s : inputs) listing += hex(s) + "\n";
    ASSERT_TRUE(nuvrel::base::atomic_write(dir / "inputs.txt", std::string_view(listing)));
    ASSERT_TRUE(nuvrel::base::atomic_write(dir / "check.py", std::string_view(kUtf8Checker)));
    auto r = nuvrel::testing::run_command("/usr/bin/python3 " + (dir / "check.py").string() + " " +
                                          (dir / "inputs.txt").string());
    ASSERT_EQ(r.exit_code, 0);
    std::size_t start = 0, k = 0;
    for (std::size_t i; (i = r.out.find('\n', start)) != std::string::npos; start = i + 1, ++k) {
        // Checked before the index is used, since extra output lines would run past the inputs.
        ASSERT_LT(k, inputs.size());
        const std::string line = r.out.substr(start, i - start);
        // The verdict contains no bar, so the first one found is the separator.
        const auto bar = line.find('|');
        const std::string want_error = line.substr(0, bar);
        const std::string want_lossy = line.substr(bar + 1);
        const auto ours = utf8::utf8_error(inputs[k]);
        // No error on this side corresponds to the script's "ok".
        EXPECT_EQ(ours.value_or("ok"), want_error) << "input: " << hex(inputs[k]);
        EXPECT_EQ(hex(utf8::lossy(inputs[k])), want_lossy) << "input: " << hex(inputs[k]);
    }
    // Fewer lines than inputs would otherwise pass with the rest never compared.
    EXPECT_EQ(k, inputs.size());
}
