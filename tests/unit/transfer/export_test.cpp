/*
 * Checks what an export hands out, from a single secret block up to a whole zip archive. The lower
 * tests pass strings sealed under test keys to the decrypting functions, and send plain bodies
 * through extract_secret_rows into the JSON and CSV renderers. The archive tests write page files
 * into a temporary vault, run export_vault_complete and open the result with python, so the export
 * is not judged by its own reader. For password archives the plain export is written again through
 * libzip, and the two sealed archives are compared record by record. These tests need
 * /usr/bin/python3, the last of them with its cryptography package.
 */
#include "transfer/export.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>

#include "crypto/value_cipher.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/run_command.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"
#include "transfer/zip_library.hpp"

namespace nuvrel::transfer {
namespace {

using nuvrel::testing::key_of;

// A stored value is the prefix followed by base64 text. The encryption result is dereferenced
// unchecked, so a failure there is not reported as a test failure.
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
        // Besides opening blocks, the expected texts fix the line handling: the \r\n after "a"
        // becomes \n, a body without a final line feed gets none, and an empty block gains one
        // empty line. Unclosed and fenced blocks stay sealed and log nothing, as they do not count
        // as blocks.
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
        // Made anew for each case, so the count below belongs to this body alone.
        nuvrel::testing::LogCapture log;
        EXPECT_EQ(decrypt_secrets_for_export(c.body, key).view(), c.want);
        EXPECT_EQ(log.count("[secret] export decrypt failed, emitting placeholder: "), c.warnings);
    }
    // Pins the lengths of both placeholders, so a change of their wording that alters the size
    // shows up here.
    EXPECT_EQ(kSecretExportPlaceholder.size(), 75u);
    EXPECT_EQ(kBodyExportPlaceholder.size(), 78u);
}

TEST(ExportedBody, WholePageValueFirstThenItsBlocks) {
    const auto key = key_of(7);
    // Two layers under one key: the block's value is sealed first, then the page around it. The
    // block markers are visible only once the outer layer is open, hence the order.
    const std::string inner = "top\n:::secret[L]\n" + sealed(key, "pw") + "\n:::";
    pages::PageMeta meta;
    meta.encrypted = true;
    EXPECT_EQ(exported_body(meta, sealed(key, inner), key).view(), "top\n:::secret[L]\npw\n:::");
    nuvrel::testing::LogCapture log;
    // Only the outer layer uses the wrong key. Since it cannot be opened, one placeholder stands
    // for the whole body, and the inner block is never reached.
    EXPECT_EQ(exported_body(meta, sealed(key_of(1), inner), key).view(), kBodyExportPlaceholder);
    EXPECT_TRUE(log.contains("[secret] export full-body decrypt failed: crypto error: "));
}

// Gives the body to the extraction as it is, with no decryption before it. Title and folder are
// fixed so that the tests can find them again in each row's page and folder.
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
        // Values are trimmed at their outer ends only: "y\n z " gives "y\n z", with the inner
        // indent kept. This differs from decrypt_secrets_for_export, which leaves the spaces
        // around plain content alone. A block that is blank after trimming yields no row.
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
    // The bodies probe how a line becomes a JSON field. The split is at the first colon, so pass
    // gets a:b:c. "my key" has a space and is dropped, while "API Key" is kept as a known label.
    // Lines that give no field are left out of fields; if a block has none, its whole text becomes
    // value.
    const auto rows = rows_of(
        ":::secret[two]\nuser: me\npass: a:b:c\njust a line\n:::\n"
        ":::secret[spaced]\nmy key: v\nk: w\n:::\n"
        ":::secret[plain]\nno colon\nnone here\n:::\n"
        ":::secret[label]\nAPI Key: k1\n:::\n"
        ":::secret[formula]\n=1+1\n:::\n");
    // ordered_json compares members in order, so this also checks that pass comes before user,
    // although the body has them the other way round.
    const auto json = nlohmann::ordered_json::parse(render_secrets_json(rows).view());
    const auto want = nlohmann::ordered_json::parse(R"([
        {"page":"T","folder":"f","label":"two","fields":{"pass":"a:b:c","user":"me"}},
        {"page":"T","folder":"f","label":"spaced","fields":{"k":"w"}},
        {"page":"T","folder":"f","label":"plain","value":"no colon\nnone here"},
        {"page":"T","folder":"f","label":"label","fields":{"API Key":"k1"}},
        {"page":"T","folder":"f","label":"formula","value":"=1+1"}])");
    EXPECT_EQ(json, want);
    // CSV carries the full value, including lines that JSON drops. Cells with line breaks are
    // quoted, and =1+1 gets a leading apostrophe so that a spreadsheet takes it as text and not as
    // a formula.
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
    // A zip without entries is just its end record: the 4-byte signature and 18 zero bytes, 22 in
    // all. The empty general folder adds no entry.
    EXPECT_EQ(bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    // Exported secrets are readable in the archive, so the file must be open to its owner alone.
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Counts what lies beside the target, so a leftover temporary file would fail here.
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
    // On failure an empty object is returned, so the caller fails on its entry count instead of on
    // parsing.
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
    // Its size doubles as the running number for page ids and file names, so a page may be added
    // only after both were made. In all there are 3 bodies x 3 endings x 2 storage forms = 18
    // pages.
    std::map<std::string, std::string> want;  // file name, exported body
    for (const auto& b : bodies) {
        for (const std::string ending : {"", "\n", "\n\n"}) {
            for (const bool whole : {false, true}) {
                const std::string plain = b.plain + ending;
                // Stored as the page writers store it, each block's inner text sealed by itself.
                std::string stored = plain;
                if (const auto open = stored.find(":::secret[L]\n"); open != std::string::npos) {
                    // 13 is the length of ":::secret[L]\n", so from is the first character of the
                    // content and to the line feed before the closing marker. For "block last"
                    // that range is "user: me", and only it is replaced by its sealed form.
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
                // With whole set, the page is sealed around a block that is sealed already, so the
                // export has to undo both layers.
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
        // The match starts at the line that closes the page header and runs to the end of the
        // entry, so one line break more or less at either end of the body fails.
        EXPECT_TRUE(text.ends_with("\n---\n" + body)) << text;
        EXPECT_EQ(text.find("enc:v1:"), std::string::npos);
    }
}

// An entry of the reference archive below, handed to libzip as the export hands it a page.
struct ReferenceEntry {
    // The entry owns its bytes; pos is how far the callback has read, and error is what libzip
    // collects from it after a failure.
    std::string name, data;
    time_t mtime = 0;
    std::size_t pos = 0;
    zip_error_t error{};
};

zip_int64_t reference_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* e = static_cast<ReferenceEntry*>(user);
    const auto& lib = zip_library();
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            // Starting over at each open lets libzip read the source more than once.
            e->pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // Never hands out more than is left, and returns 0 at the end, which tells libzip the
            // data is complete. Asked for 8192 bytes at a time, a 10000-byte entry would give
            // 8192, 1808 and 0.
            const std::size_t n = std::min<std::size_t>(len, e->data.size() - e->pos);
            std::memcpy(data, e->data.data() + e->pos, n);
            e->pos += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
        // Nothing is released here, because the entries belong to the caller's deque.
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            lib.zip_stat_init(st);
            st->size = e->data.size();
            st->mtime = e->mtime;
            // libzip looks only at fields whose bit is set in valid, so size and time would be
            // ignored without this line.
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return lib.zip_error_to_data(&e->error, data, len);
        case ZIP_SOURCE_SUPPORTS:
            // Lists the commands handled above, ended by -1. Seeking is not among them, so libzip
            // has to read the source from front to back.
            return lib.zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            lib.zip_error_set(&e->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// The entries of `plain` written again by libzip's own AES-256 writer under `password`.
void write_with_libzip_aes(const std::filesystem::path& plain, const std::filesystem::path& out, const char* password) {
    const auto& lib = zip_library();
    ASSERT_EQ(lib.problem, "");
    int err = 0;
    zip_t* in = lib.zip_open(plain.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(in, nullptr);
    // The callback gets pointers into this container, so it must outlive zip_close below, and
    // nothing may be removed from it before then.
    std::deque<ReferenceEntry> entries;
    for (zip_int64_t i = 0; i < lib.zip_get_num_entries(in, 0); ++i) {
        const auto idx = static_cast<zip_uint64_t>(i);
        ReferenceEntry& e = entries.emplace_back();
        zip_stat_t st;
        ASSERT_EQ(lib.zip_stat_index(in, idx, 0, &st), 0);
        // Copied into the entry, since the name belongs to the archive that zip_discard frees.
        e.name = lib.zip_get_name(in, idx, 0);
        e.mtime = st.mtime;
        zip_file_t* f = lib.zip_fopen_index_encrypted(in, idx, 0, nullptr);
        ASSERT_NE(f, nullptr);
        e.data.resize(st.size);
        ASSERT_EQ(lib.zip_fread(f, e.data.data(), e.data.size()), static_cast<zip_int64_t>(e.data.size()));
        lib.zip_fclose(f);
    }
    lib.zip_discard(in);
    zip_t* za = lib.zip_open(out.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    ASSERT_NE(za, nullptr);
    for (ReferenceEntry& e : entries) {
        // Must come before the source is made, as the callback may be asked for this error from
        // then on.
        lib.zip_error_init(&e.error);
        zip_source_t* src = lib.zip_source_function(za, reference_callback, &e);
        ASSERT_NE(src, nullptr);
        // Marks the name as UTF-8 in the headers, which are later compared byte for byte; one of
        // the pages has accented letters in its name.
        const zip_int64_t idx = lib.zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(idx, 0);
        const auto i = static_cast<zip_uint64_t>(idx);
        // Method and level must match the export's own, or the compressed sizes in the records
        // would differ.
        ASSERT_EQ(lib.zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6), 0);
        ASSERT_EQ(lib.zip_file_set_encryption(za, i, ZIP_EM_AES_256, password), 0);
    }
    // Closing is what pulls the data through the callback, compresses it and encrypts it, so most
    // failures surface here.
    ASSERT_EQ(lib.zip_close(za), 0) << lib.zip_strerror(za);
}

// The entries come sealed by the export itself: every record of the archive is the one libzip's
// own AES writer gives the same entries, and each entry's data, opened by python, is the raw
// Deflate stream of the plain archive's entry.
TEST(ExportVaultComplete, SealedEntriesAsLibzipWritesThem) {
    nuvrel::testing::TempDir root;
    const auto vault = root / "vault";
    const auto key = key_of(6);
    std::string big;
    // The second number jumps about (0, 7919, 5831, ...), which keeps Deflate from shrinking the
    // page to almost nothing. The loop ends with the first line that brings the text to 70,000
    // bytes or more.
    for (int i = 0; big.size() < 70'000; ++i) big += fmt::format("line {} of a long page, {}\n", i, i * 7919 % 10007);
    const struct {
        const char* file;
        std::string body;
        bool whole;
    } pages_in[] = {
        {"general/a.md", "just words", false},   {"general/b.md", "top\n:::secret[L]\nuser: me\n:::", false},
        {"work/ünï.md", "accented name", false}, {"work/deep/big.md", big, false},
        {"work/whole.md", "whole page\n", true},
    };
    for (const auto& p : pages_in) {
        pages::PageMeta meta;
        meta.id = std::string("id-") + p.file;
        meta.title = p.file;
        meta.folder = "general";
        meta.encrypted = p.whole;
        meta.created_at = meta.updated_at = *base::UtcDateTime::parse_rfc3339("2026-01-01T00:00:00Z");
        std::filesystem::create_directories((vault / p.file).parent_path());
        ASSERT_TRUE(nuvrel::testing::spit(vault / p.file,
                                          *pages::render_page_text(meta, p.whole ? sealed(key, p.body) : p.body)));
    }
    const auto plain = root / "plain.zip", aes = root / "aes.zip", ref = root / "ref.zip";
    ASSERT_TRUE(export_vault_complete(vault, plain.string(), std::nullopt, key));
    ASSERT_TRUE(export_vault_complete(vault, aes.string(), std::string_view("zip pw 1"), key));
    // Takes the plain archive as its input, so that one must be written first. It keeps the entry
    // order, which the script relies on when it pairs the three archives by position.
    write_with_libzip_aes(plain, ref, "zip pw 1");
    // Headers must equal libzip's byte for byte, but entry data only in length, because each salt
    // is random. The data is therefore opened by hand: 16 bytes of salt, 2 of verifier, the
    // ciphertext, 10 of code. The 66 derived bytes split into a 32-byte AES key, a 32-byte HMAC
    // key and the verifier. The key stream encrypts a little-endian counter that starts at 1, one
    // per 16 bytes: 20 bytes of ciphertext need (20 + 15) // 16 = 2 blocks.
    const std::string script = R"(
import hashlib, hmac, struct, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

def records(path):
    b = open(path, 'rb').read()
    eocd = b.rindex(b'PK\x05\x06')
    count, cd_size, cd_at = struct.unpack('<HII', b[eocd + 10:eocd + 20])
    out, at = [], cd_at
    for _ in range(count):
        csize, name_len, extra_len, comment_len = struct.unpack('<I4xHHH', b[at + 20:at + 34])
        local_at = struct.unpack('<I', b[at + 42:at + 46])[0]
        central = b[at:at + 46 + name_len + extra_len + comment_len]
        at += len(central)
        lname, lextra = struct.unpack('<HH', b[local_at + 26:local_at + 30])
        data_at = local_at + 30 + lname + lextra
        out.append((central, b[local_at:data_at], b[data_at:data_at + csize]))
    return out, b[eocd:]

def fail(why):
    print(why)
    sys.exit(1)

plain, _ = records(sys.argv[1])
aes, aes_end = records(sys.argv[2])
ref, ref_end = records(sys.argv[3])
pw = sys.argv[4].encode()
if aes_end != ref_end or len(aes) != len(ref) or len(aes) != len(plain):
    fail('archive ends differ')
salts = set()
for (c, l, d), (rc, rl, rd), (pc, pl, pd) in zip(aes, ref, plain):
    if c != rc: fail('central record differs: %r %r' % (c, rc))
    if l != rl: fail('local header differs: %r %r' % (l, rl))
    if len(d) != len(rd): fail('data length differs')
    salt, pv, ct, code = d[:16], d[16:18], d[18:-10], d[-10:]
    salts.add(salt)
    k = hashlib.pbkdf2_hmac('sha1', pw, salt, 1000, 66)
    if k[64:] != pv: fail('verifier')
    if hmac.new(k[32:64], ct, 'sha1').digest()[:10] != code: fail('code')
    ecb = Cipher(algorithms.AES(k[:32]), modes.ECB()).encryptor()
    stream = ecb.update(b''.join((i + 1).to_bytes(16, 'little') for i in range((len(ct) + 15) // 16)))
    if bytes(a ^ b for a, b in zip(ct, stream)) != pd: fail('compressed data differs from the plain archive')
if len(salts) != len(aes): fail('a salt used twice')
print(len(aes))
)";
    const auto r = nuvrel::testing::run_command("/usr/bin/python3 -c " + nuvrel::testing::shell_quote(script) + " " +
                                                nuvrel::testing::shell_quote(plain.string()) + " " +
                                                nuvrel::testing::shell_quote(aes.string()) + " " +
                                                nuvrel::testing::shell_quote(ref.string()) + " 'zip pw 1'");
    EXPECT_EQ(r.exit_code, 0);
    // On success the script prints only the number of entries; on a mismatch it prints the reason,
    // which then shows up in this comparison.
    EXPECT_EQ(r.out, std::to_string(std::size(pages_in)) + "\n");
}

// Upper and lower case are treated alike, but the rest must match in full: a leading space, a
// doubled space or a plural is enough to be refused.
TEST(CredentialFieldLabel, FullLowerCaseFormExactly) {
    for (const char* yes : {"URL", "Api Key", "api_key", "2FA Backup", "SSH KEY", "Secret Key", "name"})
        EXPECT_TRUE(is_credential_field_label(yes)) << yes;
    for (const char* no : {" url", "api  key", "user name", "passwords", ""})
        EXPECT_FALSE(is_credential_field_label(no)) << no;
}

}  // namespace
}  // namespace nuvrel::transfer
