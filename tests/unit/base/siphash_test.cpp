// SipHash-1-3 against values that CPython computed with the same zero keys.
#include "base/siphash.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Writes lower-case digits without leading zeros, so 255 gives "ff"; the expected column must have
// the same form.
std::string fmt_hex(std::uint64_t v) {
    std::ostringstream o;
    o << std::hex << v;
    return o.str();
}

// Takes two digits per byte: "00ff" gives 0x00 and 0xff. An odd last digit is dropped, and an
// empty string gives no bytes.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(SipHash13, MatchesPeerVectors) {
    std::ifstream f(std::string(NUVREL_SOURCE_DIR) + "/tests/vectors/siphash/vectors.txt");
    ASSERT_TRUE(f) << "vectors file missing";
    std::string line;
    int seen = 0;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string data, want;
        in >> data >> want;
        const auto bytes = from_hex(data);
        EXPECT_EQ(fmt_hex(nuvrel::base::siphash13(std::span<const std::uint8_t>(bytes))), want) << data;
        ++seen;
    }
    // A file without lines would otherwise pass with nothing compared.
    EXPECT_GT(seen, 0);
}

}  // namespace
