// Stored secret blocks checked by an outside implementation of the cipher.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "pages/secret.hpp"
#include "support/hex.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"

namespace nuvrel::pages {
namespace {

using testing::hex;

// Returns the script's standard output, trailing line feed included. The arguments go into a shell
// command, so callers must quote paths themselves. EXPECT is used because ASSERT cannot return
// from a function that yields a value.
std::string peer(const std::string& args) {
    const std::string script = std::string(NUVREL_SOURCE_DIR) + "/tests/peers/pages_secret_peer.py";
    auto r = testing::run_command("/usr/bin/python3 " + testing::shell_quote(script) + " " + args);
    EXPECT_EQ(r.exit_code, 0) << args;
    return r.out;
}

TEST(SecretBlocksPeer, PythonOpensEveryBlockAndUntouchedPartsStayByteIdentical) {
    std::array<std::uint8_t, 32> key{};
    // Gives 32 different bytes from 3 up to 31 * 7 + 3 = 220, so the cast loses nothing.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::string key_hex = hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));

    std::string pre_sealed = peer("seal " + key_hex + " " + hex("pre: sealed by the peer"));
    while (!pre_sealed.empty() && pre_sealed.back() == '\n') pre_sealed.pop_back();
    ASSERT_TRUE(pre_sealed.starts_with("enc:v1:"));

    // A block shown inside a Markdown code fence is sample text and has to stay readable.
    const std::string fenced =
        "```markdown\n"
        ":::secret[sample]\n"
        "user: not-a-secret\n"
        ":::\n"
        "```";
    // Already sealed content must be kept as it is, not encrypted a second time.
    const std::string sealed_block = ":::secret[old]\n" + pre_sealed + "\n:::";
    // Mixes CRLF lines, indented markers, words after the label, an empty block, and a ::: inside
    // a ~~~ fence that must not end its block.
    const std::string body =
        "# Servers\r\n"
        ":::secret[db]\r\n"
        "\r\n"
        "user: admin\r\n"
        "password: pä$$wörd\r\n"
        ":::\r\n" +
        fenced + "\n" + sealed_block +
        "\n"
        "text between\n"
        "  :::secret[script] extra words\n"
        "~~~sh\n"
        "echo ':::'\n"
        ":::\n"
        "~~~\n"
        "token: after-the-sample\n"
        "  :::  \n"
        ":::secret[empty]\n"
        ":::\n"
        "tail";

    auto stored = encrypt_secret_blocks(body, key);
    ASSERT_TRUE(stored.has_value()) << stored.error().detail();
    EXPECT_NE(stored->find("\n" + fenced + "\n"), std::string::npos);
    EXPECT_NE(stored->find("\n" + sealed_block + "\n"), std::string::npos);
    for (const char* clear : {"admin", "pä$$wörd", "after-the-sample", "echo"})
        EXPECT_EQ(stored->find(clear), std::string::npos) << clear;

    testing::TempDir dir("pages-secret-peer");
    const auto path = dir / "body.md";
    {
        // Binary mode keeps the bytes unchanged, and the inner scope closes the file before the
        // peer reads it.
        std::ofstream f(path, std::ios::binary);
        f << *stored;
    }
    const std::string opened = peer("open " + key_hex + " " + testing::shell_quote(path.string()));
    // One hex line per block, in body order. The db block loses its leading blank line and its
    // carriage returns, the fenced sample is absent, and the empty block gives an empty line.
    const std::string expected = hex("user: admin\npassword: pä$$wörd") + "\n" + hex("pre: sealed by the peer") + "\n" +
                                 hex("~~~sh\necho ':::'\n:::\n~~~\ntoken: after-the-sample") + "\n" + hex("") + "\n";
    EXPECT_EQ(opened, expected);
    EXPECT_TRUE(stored->starts_with("# Servers\n:::secret[db]\nenc:v1:"));
    EXPECT_TRUE(stored->ends_with("\n:::\ntail"));
}

}  // namespace
}  // namespace nuvrel::pages
