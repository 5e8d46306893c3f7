// The status reply written directly against the same reply through a JSON tree, over every
// combination of its changing members and client names of every kind.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "api/routes/status.hpp"

namespace nuvrel::api::status_text_test_detail {
namespace {

// Builds every combination of eight names, four sync positions, three modes, two lock states and
// two scopes, 384 in all, and expects status_json to give the very string status_json_reference
// gives. Some names and one mode need JSON escaping, and the last three names are not valid UTF-8.
TEST(StatusText, DirectReplyEqualsTheTreesReply) {
    const std::vector<std::string> names = {"",
                                            "Claude Desktop",
                                            "quote \" and back\\slash",
                                            "\n\t\x01\x7f",
                                            "caf\xc3\xa9 \xf0\x9f\x94\x91",
                                            "\xff\xfe",
                                            "cut \xe2\x82",
                                            "\xed\xa0\x80"};
    const std::optional<std::uint64_t> synced[] = {std::nullopt, 0, 42, std::numeric_limits<std::uint64_t>::max()};
    const std::string modes[] = {"desktop", "server", "odd \"mode\""};
    for (const auto& name : names)
        for (const auto& s : synced)
            for (const auto& mode : modes)
                for (const bool unlocked : {false, true})
                    for (const auto scope : {vault::ClientScope::Notes, vault::ClientScope::Secrets}) {
                        // The client id is another entry of names, so odd text reaches that field
                        // too and never equals the name beside it: the empty name takes entry (0 +
                        // 1) % 8 = 1.
                        const StatusFields f{s, unlocked, mode, names[(name.size() + 1) % names.size()], name, scope};
                        EXPECT_EQ(status_json(f), status_json_reference(f)) << name << " " << mode;
                    }
}

}  // namespace
}  // namespace nuvrel::api::status_text_test_detail
