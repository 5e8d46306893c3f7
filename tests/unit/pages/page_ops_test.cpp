// Page operations behind the page commands, over a temporary vault and a random key.
#include "pages/page_ops.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/files.hpp"
#include "base/random.hpp"
#include "pages/listing.hpp"
#include "pages/secret.hpp"
#include "pages/vault_files.hpp"
#include "platform/open_without_links.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

using nuvrel::testing::slurp;

namespace {

using namespace nuvrel::pages;
namespace fs = std::filesystem;
using nuvrel::testing::TempDir;
using nuvrel::testing::TestClock;

class PageOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto k = nuvrel::base::random_array<32>();
        ASSERT_TRUE(k);
        key_.assign(k->begin(), k->end());
    }
    Page make(std::string_view title, std::string_view folder, std::string_view body) {
        auto p = create_new_page(dir_.path(), title, folder, body, false, clock_);
        EXPECT_TRUE(p) << p.error().to_string();
        clock_.advance(std::chrono::seconds(1));
        return *p;
    }
    TempDir dir_{"nuvrel-pageops"};
    TestClock clock_;
    nuvrel::base::SecretBytes key_;
};

TEST_F(PageOpsTest, PagePathRulesRefuseWhatIsNoPage) {
    make("Note", "work", "x\n");
    fs::create_directories(dir_ / ".securenotes");
    std::ofstream(dir_ / ".securenotes" / "x.md") << "---\nid: a\n---\n";
    std::ofstream(dir_ / "work" / "plain.txt") << "hello";
    const char* refused[] = {"",
                             "/etc/passwd.md",
                             "../outside.md",
                             "work/../work/x.md",
                             "work\\x.md",
                             ".securenotes/x.md",
                             "work/./x.md",
                             "work//x.md",
                             "work/plain.txt",
                             "work/.md",
                             "work/x.md/"};
    for (const char* p : refused) {
        auto r = load_page(dir_.path(), p);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().to_string(), std::string("page not found: ") + p) << p;
    }
    // A link inside the vault that leads out of it is refused too.
    TempDir outside{"nuvrel-outside"};
    std::ofstream(outside / "secret.md") << "---\nid: o\n---\n";
    fs::create_directory_symlink(outside.path(), dir_ / "work" / "link");
    EXPECT_FALSE(load_page(dir_.path(), "work/link/secret.md"));
    EXPECT_FALSE(toggle_page_pinned(dir_.path(), "work/link/secret.md", clock_));
}

TEST_F(PageOpsTest, UpperCaseExtensionIsAPagePath) {
    make("Note", "work", "x\n");
    auto path = fs::directory_iterator(dir_ / "work")->path();
    fs::rename(path, dir_ / "work" / "UPPER.MD");
    auto r = load_page(dir_.path(), "work/UPPER.MD");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->path, "work/UPPER.MD");
}

TEST_F(PageOpsTest, StoredFormFollowsTheDetectorAndTheOwnersChoice) {
    const std::string block = ":::secret[bank]\npin: 4711-9911\n:::\n";
    const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\n";
    auto page = make("Keys", "work", "");

    struct Case {
        const char* name;
        std::string body;
        bool whole;
        bool encrypted, auto_encrypted;
    } cases[] = {
        {"blocks only", "intro\n" + block, false, false, false},
        {"pem outside a block", "intro\n" + pem, false, true, true},
        {"owner's choice wins over the detector", "intro\n" + pem, true, true, false},
        {"owner's choice on plain text", "plain\n", true, true, false},
    };
    // Flushed at once, or with its flushes left to the caller: the same page either way.
    for (const bool flushed_by_caller : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (flushed_by_caller ? ", flushed by the caller" : ""));
            const auto before = slurp(dir_ / page.path);
            nuvrel::base::UnflushedFile unflushed;
            PageResult<Page> w = std::unexpected(PageError::vault_not_open());
            if (flushed_by_caller) {
                // Over the file's own version: written, with the version of the new file.
                auto v = write_page_file(dir_.path(), page.path, c.body, c.whole, key_, page_version(before), unflushed,
                                         clock_);
                ASSERT_TRUE(v && *v) << (v ? "refused" : v.error().to_string());
                EXPECT_EQ((*v)->version, page_version(slurp(dir_ / page.path)));
                w = std::move((*v)->page);
            } else {
                w = write_page_file(dir_.path(), page.path, c.body, c.whole, key_, clock_);
            }
            ASSERT_TRUE(w) << w.error().to_string();
            if (flushed_by_caller) {
                ASSERT_GE(unflushed.file.fd(), 0);
                ASSERT_GE(unflushed.folder.fd(), 0);
                EXPECT_EQ(nuvrel::base::unflushed_file_failure(nuvrel::base::flush_file(unflushed.file.fd()),
                                                               nuvrel::base::flush_file(unflushed.folder.fd())),
                          0);
            }
            EXPECT_EQ(w->content, c.body);
            EXPECT_EQ(w->meta.encrypted, c.encrypted);
            EXPECT_EQ(w->meta.auto_encrypted, c.auto_encrypted);
            EXPECT_EQ(w->meta.id, page.meta.id);
            EXPECT_EQ(w->meta.created_at, page.meta.created_at);
            const auto file = slurp(dir_ / page.path);
            EXPECT_NE(file, before);
            EXPECT_EQ(file.find("4711-9911"), std::string::npos);
            EXPECT_EQ(file.find("BEGIN"), std::string::npos);
            EXPECT_NE(file.find("enc:v1:"), std::string::npos);
            EXPECT_EQ(file.find("auto_encrypted") != std::string::npos, c.auto_encrypted);
            auto loaded = load_page(dir_.path(), page.path);
            ASSERT_TRUE(loaded);
            auto opened = open_page_for_reply(*loaded, key_);
            ASSERT_TRUE(opened) << opened.error().to_string();
            EXPECT_EQ(opened->content, c.body);
            EXPECT_EQ(opened->meta.encrypted, c.encrypted);
            clock_.advance(std::chrono::seconds(1));
        }
}

TEST_F(PageOpsTest, WriteNeedsAnExistingPageAndKeepsOtherFrontMatter) {
    auto w = write_page_file(dir_.path(), "work/none.md", "x", false, key_, clock_);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), "page not found: work/none.md");
    EXPECT_FALSE(fs::exists(dir_ / "work"));

    auto page = make("T", "work", "");
    ASSERT_TRUE(replace_page_tags(dir_.path(), page.path, {"b", "a", "b"}, clock_));
    ASSERT_TRUE(set_page_pinned(dir_.path(), page.path, true, clock_));
    clock_.advance(std::chrono::seconds(5));
    auto again = write_page_file(dir_.path(), page.path, "new body\n", false, key_, clock_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->meta.tags, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_TRUE(again->meta.pinned);
    EXPECT_EQ(again->meta.updated_at, nuvrel::base::UtcDateTime::now(clock_));
}

TEST_F(PageOpsTest, StoreWritesTheBodyAsGiven) {
    auto missing = store_page_file(dir_.path(), "work/none.md", "x", clock_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "page not found: work/none.md");
    EXPECT_FALSE(fs::exists(dir_ / "work"));

    auto page = make("T", "work", "old\n");
    ASSERT_TRUE(replace_page_tags(dir_.path(), page.path, {"x"}, clock_));
    auto before = load_page(dir_.path(), page.path);
    ASSERT_TRUE(before);
    clock_.advance(std::chrono::seconds(5));
    // Written unchanged: a block in plain text stays plain, the caller seals what must be sealed.
    const std::string body = ":::secret[k]\nv: 1\n:::\n";
    auto stored = store_page_file(dir_.path(), page.path, body, clock_);
    ASSERT_TRUE(stored) << stored.error().to_string();
    auto after = load_page(dir_.path(), page.path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->content, body);
    EXPECT_EQ(*stored, *after);
    PageMeta expected = before->meta;
    expected.updated_at = nuvrel::base::UtcDateTime::now(clock_);
    EXPECT_EQ(after->meta, expected);
}

// A read of a page leaves its access time as it was: each read would otherwise dirty the inode
// of a page that its write replaces next.
TEST_F(PageOpsTest, ReadsLeaveThePagesAccessTime) {
    const Page p = make("Read", "work", "body\n");
    const fs::path file = dir_.path() / p.path;
    // Older than a day and than the change: a relatime mount would set it at the next read.
    const struct timespec old[2] = {{1'000'000'000, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    const auto atime = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return st.st_atim.tv_sec;
    };
    ASSERT_EQ(atime(), 1'000'000'000);
    for (const bool walks : {false, true}) {
        nuvrel::platform::set_open_without_links_walks_for_test(walks);
        ASSERT_TRUE(load_page(dir_.path(), p.path));
        ASSERT_TRUE(load_page_file(dir_.path(), p.path));
    }
    nuvrel::platform::set_open_without_links_walks_for_test(false);
    EXPECT_EQ(atime(), 1'000'000'000);
}

TEST_F(PageOpsTest, FrontMatterTheReaderCouldNotReadIsRefused) {
    PageMeta m;
    m.id = "id";
    m.folder = "work";
    m.title = std::string(70000, 't');
    auto r = render_page_text(m, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PageErrorKind::InvalidFrontmatter);
    EXPECT_TRUE(r.error().to_string().starts_with("invalid frontmatter: frontmatter too large ("))
        << r.error().to_string();
    EXPECT_TRUE(r.error().to_string().ends_with(" bytes, max 65536)"));
    // The largest title that still renders reads back.
    std::size_t lo = 0, hi = 70000;
    while (lo + 1 < hi) {
        const std::size_t mid = (lo + hi) / 2;
        m.title = std::string(mid, 't');
        (render_page_text(m, "") ? lo : hi) = mid;
    }
    m.title = std::string(lo, 't');
    auto text = render_page_text(m, "body");
    ASSERT_TRUE(text);
    auto back = parse_page_text(*text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->meta.title, m.title);
    EXPECT_FALSE(create_new_page(dir_.path(), std::string(70000, 't'), "fresh", "", false, clock_));
    EXPECT_FALSE(fs::exists(dir_ / "fresh"));
}

TEST_F(PageOpsTest, OpeningForTheReply) {
    auto page = make("T", "work", "");
    EXPECT_EQ(open_page_for_reply(page, std::nullopt).error().to_string(), "vault not open");

    // A block sealed under another key keeps its ciphertext; the other block opens.
    nuvrel::base::SecretBytes other(32, 7);
    auto foreign = encrypt_secret_blocks(":::secret[old]\nk: v\n:::\n", other);
    ASSERT_TRUE(foreign);
    auto mine = encrypt_secret_blocks(":::secret[new]\nk: fresh\n:::\n", key_);
    ASSERT_TRUE(mine);
    Page mixed = page;
    mixed.content = *foreign + "\n" + *mine;
    auto opened = open_page_for_reply(mixed, key_);
    ASSERT_TRUE(opened);
    EXPECT_NE(opened->content.find(*foreign), std::string::npos);
    EXPECT_NE(opened->content.find("k: fresh"), std::string::npos);

    Page flagged = page;
    flagged.meta.encrypted = true;
    flagged.content = "not a value\n";
    EXPECT_EQ(open_page_for_reply(flagged, key_).error().to_string(),
              "crypto error: content is not full-body encrypted");
}

TEST_F(PageOpsTest, CreateWithContentNeverWritesThePlainSecret) {
    auto p = create_page_with_content(dir_.path(), "Bank", "work", ":::secret[bank]\npassword: hunter2hunter2\n:::\n",
                                      key_, clock_);
    ASSERT_TRUE(p) << p.error().to_string();
    const auto file = slurp(dir_ / p->path);
    EXPECT_EQ(file.find("hunter2"), std::string::npos);
    EXPECT_NE(file.find("enc:v1:"), std::string::npos);
    EXPECT_NE(p->content.find("hunter2hunter2"), std::string::npos);

    auto blank = create_page_with_content(dir_.path(), "X", "  ", "", key_, clock_);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().to_string(), "invalid folder name: path cannot be empty");
}

TEST_F(PageOpsTest, AttributeSettersRewriteOnlyTheirField) {
    auto enc = encrypt_full_body("whole secret body\n", key_);
    ASSERT_TRUE(enc);
    auto page = create_new_page(dir_.path(), "Orig", "work", *enc, true, clock_);
    ASSERT_TRUE(page);
    const auto stored_body = page->content;

    struct Step {
        const char* name;
        std::function<PageResult<Page>()> run;
        std::function<void(const PageMeta&)> check;
    } steps[] = {
        {"toggle pin", [&] { return toggle_page_pinned(dir_.path(), page->path, clock_); },
         [](const PageMeta& m) { EXPECT_TRUE(m.pinned); }},
        {"toggle pin back", [&] { return toggle_page_pinned(dir_.path(), page->path, clock_); },
         [](const PageMeta& m) { EXPECT_FALSE(m.pinned); }},
        {"toggle archive", [&] { return toggle_page_archived(dir_.path(), page->path, clock_); },
         [](const PageMeta& m) { EXPECT_TRUE(m.archived); }},
        {"set archived to what it is", [&] { return set_page_archived(dir_.path(), page->path, true, clock_); },
         [](const PageMeta& m) { EXPECT_TRUE(m.archived); }},
        {"title with blanks", [&] { return set_page_title(dir_.path(), page->path, "  Two ", clock_); },
         [](const PageMeta& m) { EXPECT_EQ(m.title, "  Two "); }},
        {"empty title", [&] { return set_page_title(dir_.path(), page->path, "", clock_); },
         [](const PageMeta& m) { EXPECT_EQ(m.title, ""); }},
        {"no tags", [&] { return replace_page_tags(dir_.path(), page->path, {}, clock_); },
         [](const PageMeta& m) { EXPECT_TRUE(m.tags.empty()); }},
    };
    auto last = page->meta.updated_at;
    for (auto& s : steps) {
        SCOPED_TRACE(s.name);
        clock_.advance(std::chrono::seconds(1));
        auto r = s.run();
        ASSERT_TRUE(r) << r.error().to_string();
        s.check(r->meta);
        EXPECT_GT(r->meta.updated_at.unix_seconds(), last.unix_seconds());
        last = r->meta.updated_at;
        EXPECT_EQ(r->content, stored_body);
        EXPECT_EQ(r->path, page->path);
        EXPECT_EQ(r->meta.id, page->meta.id);
        auto again = load_page(dir_.path(), page->path);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->meta, r->meta);
        EXPECT_EQ(again->content, stored_body);
    }
    EXPECT_EQ(slurp(dir_ / page->path).find("tags"), std::string::npos);
    auto missing = toggle_page_pinned(dir_.path(), "work/none.md", clock_);
    EXPECT_EQ(missing.error().to_string(), "page not found: work/none.md");
}

TEST_F(PageOpsTest, ReviewedOnlyForMemoryPages) {
    struct Case {
        const char* folder;
        bool memory;
    } cases[] = {
        {"ai/memory", true}, {"ai/memory/ns", true}, {"ai/memoryx", false}, {"AI/memory", false}, {"work", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto page = make("M", c.folder, "m\n");
        const auto before = slurp(dir_ / page.path);
        auto r = set_memory_page_reviewed(dir_.path(), page.path, false, clock_);
        if (c.memory) {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(r->meta.reviewed, std::optional<bool>(false));
            EXPECT_NE(slurp(dir_ / page.path).find("reviewed: false"), std::string::npos);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), "page not found: " + page.path + " is not a memory page");
            EXPECT_EQ(slurp(dir_ / page.path), before);
        }
    }
}

TEST_F(PageOpsTest, DuplicateKeepsCiphertextAndDropsFlags) {
    auto enc = encrypt_full_body("body\n", key_);
    auto src = create_new_page(dir_.path(), "Src", "work", *enc, true, clock_);
    ASSERT_TRUE(src);
    ASSERT_TRUE(replace_page_tags(dir_.path(), src->path, {"t"}, clock_));
    ASSERT_TRUE(set_page_pinned(dir_.path(), src->path, true, clock_));
    auto copy = duplicate_page_file(dir_.path(), src->path, clock_);
    ASSERT_TRUE(copy) << copy.error().to_string();
    auto second = duplicate_page_file(dir_.path(), src->path, clock_);
    ASSERT_TRUE(second);
    EXPECT_NE(copy->path, second->path);
    EXPECT_TRUE(second->path.ends_with("-2.md")) << second->path;
    EXPECT_EQ(copy->meta.title, "Src (Copy)");
    EXPECT_NE(copy->meta.id, src->meta.id);
    EXPECT_TRUE(copy->meta.encrypted);
    EXPECT_FALSE(copy->meta.pinned);
    EXPECT_TRUE(copy->meta.tags.empty());
    EXPECT_EQ(copy->content, *enc);
    auto copy2 = duplicate_page_file(dir_.path(), copy->path, clock_);
    ASSERT_TRUE(copy2);
    EXPECT_EQ(copy2->meta.title, "Src (Copy) (Copy)");
}

TEST_F(PageOpsTest, SecretAndTagOverviews) {
    auto a = make("Page A", "work", ":::secret[bank]\nk: v\n:::\n:::secret[Alpha]\nk: v\n:::\n");
    ASSERT_TRUE(replace_page_tags(dir_.path(), a.path, {"work", "Work"}, clock_));
    auto b = make("Page B", "home", "text\n");
    ASSERT_TRUE(replace_page_tags(dir_.path(), b.path, {"work", "home"}, clock_));
    auto enc = encrypt_full_body(":::secret[hidden]\nk: v\n:::\n", key_);
    ASSERT_TRUE(create_new_page(dir_.path(), "Whole", "home", *enc, true, clock_));

    auto secrets = list_secret_entries(dir_.path());
    ASSERT_EQ(secrets.size(), 2u);
    EXPECT_EQ(secrets[0].label, "Alpha");
    EXPECT_EQ(secrets[1].label, "bank");
    EXPECT_EQ(secrets[0].page_path, a.path);
    EXPECT_EQ(secret_entries_json(std::span(secrets.begin(), 1)),
              R"([{"label":"Alpha","page_title":"Page A","page_path":")" + a.path +
                  R"(","folder":"work","created_at":")" + a.meta.created_at.to_rfc3339() + R"("}])");
    EXPECT_EQ(list_vault_tags(dir_.path()), (std::vector<std::string>{"Work", "home", "work"}));
}

// The stored values open with an outside AES-256-GCM implementation under the same key.
TEST_F(PageOpsTest, StoredValuesOpenWithPythonCryptography) {
    const std::string block = ":::secret[bank]\npassword: Opal-Lantern-4410\n:::\n";
    auto blocks = create_page_with_content(dir_.path(), "B", "work", "t\n" + block, key_, clock_);
    auto whole =
        create_page_with_content(dir_.path(), "W", "work", "t\n-----BEGIN RSA PRIVATE KEY-----\nAAAA\n", key_, clock_);
    ASSERT_TRUE(blocks && whole);
    std::string hex;
    for (auto b : key_) hex += fmt::format("{:02x}", b);
    const std::string script = R"PY(
import base64, sys, re
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[1])
for path in sys.argv[2:]:
    text = open(path, encoding="utf-8").read()
    body = text.split("\n---\n", 1)[1]
    for m in re.findall(r"enc:v1:([A-Za-z0-9+/=]+)", body):
        raw = base64.b64decode(m, validate=True)
        sys.stdout.write(AESGCM(key).decrypt(raw[:12], raw[12:], None).decode() + "|")
)PY";
    const fs::path py = dir_ / "open.py";
    std::ofstream(py) << script;
    const std::string cmd = "/usr/bin/python3 " + py.string() + " " + hex + " " + (dir_ / blocks->path).string() + " " +
                            (dir_ / whole->path).string();
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ASSERT_EQ(::pclose(f), 0) << out;
    EXPECT_EQ(out, "password: Opal-Lantern-4410|t\n-----BEGIN RSA PRIVATE KEY-----\nAAAA\n|");
}

}  // namespace

// Every shape of link a vault may hold, reached directly and through a link to the vault: the
// read and the resolving answer as their references do (the real locations asked every time),
// a path with no link on its way is opened without asking, and a FIFO never holds a read up.
TEST_F(PageOpsTest, LinkShapesAnswerAsTheRealLocationsDo) {
    const Page real = make("Real", "notes", "real body\n");
    const std::string name = fs::path(real.path).filename().string();
    const fs::path vault = dir_.path();
    TempDir outside{"nuvrel-outside"};
    const std::string page_text = "---\nid: o\ntitle: Other\n---\nbody\n";
    std::ofstream(outside / "page.md") << page_text;
    fs::create_directories(vault / ".git");
    fs::create_directories(vault / ".securenotes");
    std::ofstream(vault / ".git" / "config.md") << page_text;
    std::ofstream(vault / ".securenotes" / "inner.md") << page_text;
    const fs::path notes = vault / "notes";
    fs::create_symlink("../.git/config.md", notes / "to-git.md");
    fs::create_directory_symlink("../.git", notes / "git");
    fs::create_directory_symlink("../.securenotes", notes / "secure");
    fs::create_directory_symlink(outside.path(), notes / "out");
    fs::create_symlink(outside / "page.md", notes / "away.md");
    fs::create_symlink(name, notes / "alias.md");
    fs::create_symlink(notes / name, notes / "alias-abs.md");
    fs::create_symlink("alias.md", notes / "chain.md");
    fs::create_directory_symlink("notes", vault / "linked");
    fs::create_symlink("missing-target.md", notes / "gone.md");
    fs::create_symlink("loop.md", notes / "loop.md");
    fs::create_directory(notes / "folder.md");
    ASSERT_TRUE(nuvrel::testing::make_fifo(notes / "fifo.md"));
    fs::create_directory_symlink(vault, outside / "vault-link");

    struct Case {
        std::string path;
        bool resolves;  // resolve_page_path accepts it
        bool loads;     // load_page reads it
        bool plain;     // open_plain_vault_path opens it
    };
    const std::vector<Case> cases = {
        {"notes/" + name, true, true, true},          {"notes/alias.md", true, true, false},
        {"notes/alias-abs.md", true, true, false},    {"notes/chain.md", true, true, false},
        {"linked/" + name, true, true, false},        {"notes/to-git.md", false, false, false},
        {"notes/git/config.md", false, false, false}, {"notes/secure/inner.md", false, false, false},
        {"notes/out/page.md", false, false, false},   {"notes/away.md", false, false, false},
        {"notes/gone.md", false, false, false},       {"notes/loop.md", false, false, false},
        {"notes/fifo.md", true, false, true},         {"notes/folder.md", true, false, true},
        {"notes/missing.md", true, false, false},     {"notes/new/deeper.md", true, false, false},
        {".git/config.md", false, false, false},      {"notes/../notes/" + name, false, false, false},
    };
    const auto error_of = [](const auto& r) { return r ? std::string("<none>") : r.error().to_string(); };
    const auto run = [&] {
        for (const fs::path& root : {vault, outside / "vault-link"}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(root.string() + " " + c.path);
                const auto resolved = resolve_page_path(root, c.path);
                EXPECT_EQ(resolved.has_value(), c.resolves) << error_of(resolved);
                if (resolved) {
                    EXPECT_EQ(*resolved, root / c.path);
                }
                const auto inside = resolve_vault_relative_path(root, c.path);
                const auto inside_ref = resolve_vault_relative_path_reference(root, c.path);
                EXPECT_EQ(error_of(inside), error_of(inside_ref));
                if (inside && inside_ref) {
                    EXPECT_EQ(*inside, *inside_ref);
                }

                const auto loaded = load_page(root, c.path);
                const auto loaded_ref = load_page_reference(root, c.path);
                EXPECT_EQ(loaded.has_value(), c.loads) << error_of(loaded);
                EXPECT_EQ(error_of(loaded), error_of(loaded_ref));
                if (loaded && loaded_ref) {
                    EXPECT_EQ(loaded->meta.id, real.meta.id);
                    EXPECT_EQ(loaded->content, loaded_ref->content);
                    EXPECT_EQ(loaded->path, c.path);
                }
                if (!c.loads) {
                    EXPECT_EQ(error_of(loaded), "page not found: " + c.path);
                }

                EXPECT_EQ(open_plain_vault_path(root, c.path, O_PATH).fd() >= 0, c.plain);
            }
        }
    };
    // Through openat2, and by the walk that stands in for it where the system has none.
    for (const bool walks : {false, true}) {
        SCOPED_TRACE(walks ? "walk" : "openat2");
        nuvrel::platform::set_open_without_links_walks_for_test(walks);
        EXPECT_TRUE(nuvrel::testing::returns_beside_fifo(notes / "fifo.md", run));
    }
    nuvrel::platform::set_open_without_links_walks_for_test(false);
}

// Around the size a page is read whole into the thread's buffer, and for a FIFO holding a page's bytes, the
// read answers as its reference does; the FIFO's bytes stay for whoever waits for them.
TEST_F(PageOpsTest, ShortReadsAnswerAsTheReferenceDoes) {
    const Page page = make("Sized", "notes", "x\n");
    const fs::path file = dir_ / page.path;
    const std::string head = slurp(file);
    constexpr std::size_t kWhole = 64 * 1024;
    for (const std::size_t size : {std::size_t{0}, head.size(), kWhole - 1, kWhole, kWhole + 1, 3 * kWhole}) {
        SCOPED_TRACE(size);
        const std::string text = size >= head.size() ? head + std::string(size - head.size(), 'y') : "";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        const auto loaded = load_page(dir_.path(), page.path);
        const auto ref = load_page_reference(dir_.path(), page.path);
        ASSERT_EQ(loaded.has_value(), ref.has_value());
        if (loaded) {
            EXPECT_EQ(loaded->content, ref->content);
            EXPECT_EQ(loaded->meta.id, page.meta.id);
        } else {
            EXPECT_EQ(loaded.error().to_string(), ref.error().to_string());
        }
    }

    const fs::path fifo = dir_ / "notes" / "fifo.md";
    ASSERT_TRUE(nuvrel::testing::make_fifo(fifo));
    const int held = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::write(held, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    const auto loaded = load_page(dir_.path(), "notes/fifo.md");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), "page not found: notes/fifo.md");
    std::string back(head.size() + 1, '\0');
    EXPECT_EQ(::read(held, back.data(), back.size()), static_cast<ssize_t>(head.size()));
    ::close(held);
}
