#include "transfer/export.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "crypto/value_cipher.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace nuvrel::transfer {
namespace {

using nuvrel::testing::key_of;

std::string sealed(std::span<const std::uint8_t> key, std::string_view plain) {
    return std::string(crypto::kEncPrefix) + *crypto::encrypt_to_base64(key, plain);
}

TEST(DecryptSecretsForExport, OpensBlocksAndKeepsTheRest) {
    const auto key = key_of(7);
    const auto other = key_of(9);
    const std::string mine = sealed(key, "user: me\npassword: pw");
    const std::string foreign = sealed(other, "x");
    struct Case {
        const char* name;
        std::string body;
        std::string want;
        std::size_t warnings;
    } cases[] = {
        {"opened", "a\r\n:::secret[L]\n" + mine + "\n:::\nb\n", "a\n:::secret[L]\nuser: me\npassword: pw\n:::\nb\n", 0},
        {"foreign key",
         ":::secret[L]\n" + foreign + "\n:::", ":::secret[L]\n" + std::string(kSecretExportPlaceholder) + "\n:::", 1},
        {"plain content kept untrimmed", ":::secret[L]\n  x  \n:::", ":::secret[L]\n  x  \n:::", 0},
        {"empty block", ":::secret[L]\n:::", ":::secret[L]\n\n:::", 0},
        {"never closed", ":::secret[L]\n" + mine, ":::secret[L]\n" + mine, 0},
        {"fenced", "```\n:::secret[L]\n" + mine + "\n:::\n```", "```\n:::secret[L]\n" + mine + "\n:::\n```", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nuvrel::testing::LogCapture log;
        EXPECT_EQ(decrypt_secrets_for_export(c.body, key).view(), c.want);
        EXPECT_EQ(log.count("[secret] export decrypt failed, emitting placeholder: "), c.warnings);
    }
    EXPECT_EQ(kSecretExportPlaceholder.size(), 75u);
    EXPECT_EQ(kBodyExportPlaceholder.size(), 78u);
}

TEST(ExportedBody, WholePageValueFirstThenItsBlocks) {
    const auto key = key_of(7);
    const std::string inner = "top\n:::secret[L]\n" + sealed(key, "pw") + "\n:::";
    pages::PageMeta meta;
    meta.encrypted = true;
    EXPECT_EQ(exported_body(meta, sealed(key, inner), key).view(), "top\n:::secret[L]\npw\n:::");
    nuvrel::testing::LogCapture log;
    EXPECT_EQ(exported_body(meta, sealed(key_of(1), inner), key).view(), kBodyExportPlaceholder);
    EXPECT_TRUE(log.contains("[secret] export full-body decrypt failed: crypto error: "));
}

std::vector<SecretExportRow> rows_of(std::string_view body) {
    pages::PageMeta meta;
    meta.title = "T";
    meta.folder = "f";
    std::vector<SecretExportRow> rows;
    extract_secret_rows(meta, body, rows);
    return rows;
}

TEST(SecretRows, BlocksOutsideFencesWithContent) {
    struct Case {
        const char* name;
        const char* body;
        std::vector<std::pair<std::string, std::string>> want;  // label, value
    } cases[] = {
        {"two blocks", ":::secret[a]\n  x\n:::\ntext\n:::secret[b]\ny\n z \n:::", {{"a", "x"}, {"b", "y\n z"}}},
        {"empty and blank and unclosed", ":::secret[a]\n:::\n:::secret[b]\n \t\n:::\n:::secret[c]\nz", {}},
        {"second opening drops the first", ":::secret[a]\nx\n:::secret[b]\ny\n:::", {{"b", "y"}}},
        {"fenced", "```\n:::secret[a]\nx\n:::\n```\n~~~\n:::secret[b]\n~~~\n", {}},
        {"fence lines inside a block are left out", ":::secret[a]\nx\n```\nhidden\n```\ny\n:::", {{"a", "x\ny"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = rows_of(c.body);
        ASSERT_EQ(rows.size(), c.want.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].page, "T");
            EXPECT_EQ(rows[i].folder, "f");
            EXPECT_EQ(rows[i].label, c.want[i].first);
            EXPECT_EQ(rows[i].value.view(), c.want[i].second);
        }
    }
}

TEST(SecretRows, JsonFieldsOrValueAndCsvCells) {
    const auto rows = rows_of(
        ":::secret[two]\nuser: me\npass: a:b:c\njust a line\n:::\n"
        ":::secret[spaced]\nmy key: v\nk: w\n:::\n"
        ":::secret[plain]\nno colon\nnone here\n:::\n"
        ":::secret[label]\nAPI Key: k1\n:::\n"
        ":::secret[formula]\n=1+1\n:::\n");
    const auto json = nlohmann::ordered_json::parse(render_secrets_json(rows).view());
    const auto want = nlohmann::ordered_json::parse(R"([
        {"page":"T","folder":"f","label":"two","fields":{"pass":"a:b:c","user":"me"}},
        {"page":"T","folder":"f","label":"spaced","fields":{"k":"w"}},
        {"page":"T","folder":"f","label":"plain","value":"no colon\nnone here"},
        {"page":"T","folder":"f","label":"label","fields":{"API Key":"k1"}},
        {"page":"T","folder":"f","label":"formula","value":"=1+1"}])");
    EXPECT_EQ(json, want);
    EXPECT_EQ(render_secrets_csv(rows).view(),
              "page,folder,label,value\n"
              "T,f,two,\"user: me\npass: a:b:c\njust a line\"\n"
              "T,f,spaced,\"my key: v\nk: w\"\n"
              "T,f,plain,\"no colon\nnone here\"\n"
              "T,f,label,API Key: k1\n"
              "T,f,formula,'=1+1\n");
    EXPECT_EQ(render_secrets_json({}).view(), "[]");
    EXPECT_EQ(render_secrets_csv({}).view(), "page,folder,label,value\n");
}

TEST(ExportVaultComplete, EmptyVaultGivesAnEmptyArchive) {
    nuvrel::testing::TempDir root;
    std::filesystem::create_directories(root / "vault" / "general");
    const auto target = root / "out.zip";
    auto r = export_vault_complete(root / "vault", target.string(), std::string_view(""), key_of(1));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(export_result_json(*r),
              R"({"pages_exported":0,"secrets_exported":0,"file_path":")" + target.string() + "\"}");
    const std::string bytes = nuvrel::testing::slurp(target);
    EXPECT_EQ(bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), {}), 2);  // vault, out.zip
}

// Each entry of the archive as an outside reader sees it, by name.
nlohmann::json archive_entries(const std::filesystem::path& zip) {
    const std::string script =
        "import json,sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "print(json.dumps({n: z.read(n).decode() for n in z.namelist()}))\n";
    auto r = nuvrel::testing::run_command("/usr/bin/python3 -c " + nuvrel::testing::shell_quote(script) + " " +
                                          nuvrel::testing::shell_quote(zip.string()));
    EXPECT_EQ(r.exit_code, 0);
    return r.exit_code == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::object();
}

TEST(ExportVaultComplete, PagesKeepTheirBodiesByteForByte) {
    nuvrel::testing::TempDir root;
    const auto vault = root / "vault";
    const auto key = key_of(4);
    const struct {
        const char* name;
        std::string plain;
    } bodies[] = {
        {"text", "just words"},
        {"block last", "top\n:::secret[L]\nuser: me\n:::"},
        {"block then text", ":::secret[L]\npw: x\n:::\n\nafter"},
    };
    std::map<std::string, std::string> want;  // file name, exported body
    for (const auto& b : bodies) {
        for (const std::string ending : {"", "\n", "\n\n"}) {
            for (const bool whole : {false, true}) {
                const std::string plain = b.plain + ending;
                // Stored as the page writers store it, each block's inner text sealed by itself.
                std::string stored = plain;
                if (const auto open = stored.find(":::secret[L]\n"); open != std::string::npos) {
                    const auto from = open + 13, to = stored.find("\n:::", from);
                    stored.replace(from, to - from, sealed(key, stored.substr(from, to - from)));
                }
                pages::PageMeta meta;
                meta.id = "p" + std::to_string(want.size());
                meta.title = fmt::format("{}, {} breaks{}", b.name, ending.size(), whole ? ", whole" : "");
                meta.folder = "general";
                meta.encrypted = whole;
                meta.created_at = meta.updated_at = *base::UtcDateTime::parse_rfc3339("2026-01-01T00:00:00Z");
                const std::string file = std::to_string(want.size()) + ".md";
                std::filesystem::create_directories(vault / "general");
                ASSERT_TRUE(nuvrel::testing::spit(
                    vault / "general" / file, *pages::render_page_text(meta, whole ? sealed(key, stored) : stored)));
                want["general/" + file] = plain;
            }
        }
    }
    const auto target = root / "out.zip";
    auto r = export_vault_complete(vault, target.string(), std::nullopt, key);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto entries = archive_entries(target);
    ASSERT_EQ(entries.size(), want.size()) << entries.dump();
    for (const auto& [name, body] : want) {
        SCOPED_TRACE(name + ": " + body);
        ASSERT_TRUE(entries.contains(name)) << entries.dump();
        const std::string text = entries[name];
        EXPECT_TRUE(text.ends_with("\n---\n" + body)) << text;
        EXPECT_EQ(text.find("enc:v1:"), std::string::npos);
    }
}

TEST(CredentialFieldLabel, FullLowerCaseFormExactly) {
    for (const char* yes : {"URL", "Api Key", "api_key", "2FA Backup", "SSH KEY", "Secret Key", "name"})
        EXPECT_TRUE(is_credential_field_label(yes)) << yes;
    for (const char* no : {" url", "api  key", "user name", "passwords", ""})
        EXPECT_FALSE(is_credential_field_label(no)) << no;
}

}  // namespace
}  // namespace nuvrel::transfer
