#include "inbox/ingest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "base/log.hpp"
#include "base/secret.hpp"
#include "pages/page.hpp"
#include "pages/page_ops.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

using nuvrel::testing::spit;

namespace nuvrel {
namespace {

namespace fs = std::filesystem;
namespace nt = nuvrel::testing;
using inbox::InboxFrontMatter;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct HeaderCase {
    const char* name;
    std::string text;
    InboxFrontMatter want;
};

TEST(InboxFrontMatter, HeaderLinesAndTheirLimits) {
    const HeaderCase cases[] = {
        {"title folder tags",
         "---\ntitle: \"Trip\"\nfolder: travel\ntags: [flights, 'hotel',]\n---\nBody\n",
         {"Trip", "travel", {"flights", "hotel"}, "Body\n"}},
        {"other keys ignored, inner blanks kept",
         "---\nid: 7\ntitle: ' Two  words '\nauthor: me\n---\n",
         {" Two  words ", "general", {}, ""}},
        {"empty title", "---\ntitle:\n---\n# Heading\n", {"", "general", {}, "# Heading\n"}},
        {"folder with slash", "---\nfolder: a/b\n---\nx", {std::nullopt, "general", {}, "x"}},
        {"folder with backslash", "---\nfolder: a\\b\n---\nx", {std::nullopt, "general", {}, "x"}},
        {"folder dot", "---\nfolder: ..\n---\nx", {std::nullopt, "general", {}, "x"}},
        {"folder empty keeps earlier", "---\nfolder: work\nfolder: \"\"\n---\nx", {std::nullopt, "work", {}, "x"}},
        {"later lines replace",
         "---\ntitle: A\ntags: [a]\ntitle: B\ntags: c, d\n---\nx",
         {"B", "general", {"c", "d"}, "x"}},
        {"capital or spaced key", "---\nTitle: A\ntitle : B\nFolder: f\n---\nx", {std::nullopt, "general", {}, "x"}},
        {"header with carriage returns is none",
         "---\r\ntitle: A\r\n---\r\nx",
         {std::nullopt, "general", {}, "---\r\ntitle: A\r\n---\r\nx"}},
        {"empty header is none", "---\n---\nx", {std::nullopt, "general", {}, "---\n---\nx"}},
        {"unclosed header is none", "---\ntitle: A\n---", {std::nullopt, "general", {}, "---\ntitle: A\n---"}},
        {"indented key lines", "---\n  title: A  \n\tfolder: f\n---\n", {"A", "f", {}, ""}},
        {"no header", "# Meeting\nnotes", {std::nullopt, "general", {}, "# Meeting\nnotes"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inbox::parse_inbox_front_matter(c.text), c.want);
    }
}

TEST(InboxFrontMatter, TitleComesFromHeaderThenHeadingThenStem) {
    struct Case {
        std::string text;
        const char* file;
        const char* want;
    };
    const Case cases[] = {
        {"---\ntitle:\n---\n# Heading\n", "/i/x.md", ""},
        {"intro\n# Meeting\n", "/i/x.md", "Meeting"},
        {"#  Spaced heading  \n", "/i/x.md", "Spaced heading"},
        {"## Only a subheading\n", "/i/notes.md", "notes"},
        {" # indented\n", "/i/notes.md", "notes"},
        {"", "/i/empty.md", "empty"},
        {"x", "/i/", "Untitled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(inbox::inbox_page_title(inbox::parse_inbox_front_matter(c.text), c.file), c.want);
    }
}

class Ingest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(box);
        ctx.vault_dir = vault.path();
        ctx.key = key;
        ctx.clock = &clock;
    }
    bool logged(std::string_view part) const { return log_capture.contains(part); }
    // Every page file under the vault outside the inbox.
    std::vector<fs::path> pages() {
        std::vector<fs::path> out;
        for (auto it = fs::recursive_directory_iterator(vault.path()); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == ".inbox") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file() && it->path().extension() == ".md") out.push_back(it->path());
        }
        return out;
    }
    void drop_and_ingest(const std::string& name, std::string_view text) {
        spit(box / name, text);
        if (inbox::resolve_inbox_path(box / name, box)) inbox::ingest_inbox_file(box / name, ctx);
    }

    nt::LogCapture log_capture;
    nt::TempDir vault{"nuvrel-inbox"};
    fs::path box = vault.path() / ".inbox";
    base::SecretBytes key = base::SecretBytes(32, 7);
    nt::TestClock clock;
    inbox::IngestContext ctx;
};

TEST_F(Ingest, HeaderedFileBecomesTaggedPageInItsFolderAndLeavesTheInbox) {
    drop_and_ingest("trip.md", "---\ntitle: \"Trip\"\nfolder: travel\ntags: [flights, 'hotel',]\n---\nBody\n");
    auto all = pages();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].parent_path(), vault.path() / "travel");
    auto page = pages::load_page(vault.path(), "travel/" + all[0].filename().string());
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(page->meta.title, "Trip");
    EXPECT_EQ(page->meta.folder, "travel");
    EXPECT_EQ(page->meta.tags, (std::vector<std::string>{"flights", "hotel"}));
    EXPECT_EQ(page->content, "Body\n");
    EXPECT_FALSE(fs::exists(box / "trip.md"));
    EXPECT_TRUE(logged("[inbox] Ingested: "));
}

TEST_F(Ingest, SecretsNeverReachTheDiskInClear) {
    drop_and_ingest("bank.md", "# Bank\n:::secret[bank]\npassword: Zebra-Quartz-9081\n:::\n");
    drop_and_ingest("key.md",
                    "ssh key\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n"
                    "-----END OPENSSH PRIVATE KEY-----\n");
    auto all = pages();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& p : all) {
        const std::string text = read(p);
        EXPECT_EQ(text.find("Zebra-Quartz-9081"), std::string::npos) << text;
        EXPECT_EQ(text.find("BEGIN"), std::string::npos) << text;
        EXPECT_NE(text.find("enc:v1:"), std::string::npos) << text;
        auto page = pages::load_page(vault.path(), fs::relative(p, vault.path()).string());
        ASSERT_TRUE(page);
        // The key outside a block makes the page encrypted whole; the block alone does not.
        EXPECT_EQ(page->meta.auto_encrypted, page->meta.title == "key");
        auto opened = pages::open_page_for_reply(*page, key);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(opened->content.find("Zebra-Quartz-9081") != std::string::npos ||
                    opened->content.find("BEGIN OPENSSH") != std::string::npos);
    }
}

TEST_F(Ingest, FilesThatNeverImportAreQuarantinedWithoutReplacingEachOther) {
    const std::string bad = "caf\xE9\n";
    for (int i = 0; i < 4; ++i) {
        drop_and_ingest("bad.md", bad + std::to_string(i));
        EXPECT_FALSE(fs::exists(box / "bad.md"));
    }
    const std::string big(inbox::kMaxInboxFileBytes + 1, 'a');
    drop_and_ingest("big.md", big);

    const fs::path failed = box / "failed";
    const std::string stamp = base::UtcDateTime::now(clock).format("%Y%m%d-%H%M%S");
    EXPECT_EQ(read(failed / "bad.md"), bad + "0");
    EXPECT_EQ(read(failed / (stamp + "-bad.md")), bad + "1");
    EXPECT_EQ(read(failed / (stamp + "-bad-2.md")), bad + "2");
    EXPECT_EQ(read(failed / (stamp + "-bad-3.md")), bad + "3");
    EXPECT_EQ(fs::file_size(failed / "big.md"), big.size());
    EXPECT_TRUE(pages().empty());
    EXPECT_TRUE(logged("stream did not contain valid UTF-8"));
    EXPECT_TRUE(logged("larger than 10485760 bytes"));
}

TEST_F(Ingest, LinksFifosAndFoldersStayWhereTheyAre) {
    nt::TempDir outside{"nuvrel-outside"};
    const fs::path secret = outside.path() / "secret.md";
    spit(secret, "outside text\n");
    fs::create_symlink(secret, box / "sym.md");
    ASSERT_EQ(::link(secret.c_str(), (box / "hard.md").c_str()), 0);
    ASSERT_EQ(::mkfifo((box / "pipe.md").c_str(), 0600), 0);
    fs::create_directories(box / "dir.md");
    // The canonical path of this one lies next to the inbox, not inside it.
    spit(vault.path() / "next.md", "next to the inbox\n");

    for (const char* name : {"sym.md", "hard.md", "pipe.md", "dir.md"})
        if (inbox::resolve_inbox_path(box / name, box)) inbox::ingest_inbox_file(box / name, ctx);
    EXPECT_FALSE(inbox::resolve_inbox_path(box / ".." / "next.md", box));
    // A symlink that slipped past the name check is refused when it is opened.
    inbox::ingest_inbox_file(box / "sym.md", ctx);

    EXPECT_TRUE(pages().size() == 1 && pages()[0] == vault.path() / "next.md");
    for (const char* name : {"sym.md", "hard.md", "pipe.md", "dir.md"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(box / name))) << name;
    EXPECT_EQ(read(secret), "outside text\n");
    EXPECT_FALSE(fs::exists(box / "failed"));
    EXPECT_TRUE(logged("[inbox] Ignoring symlink: "));
    EXPECT_TRUE(logged("the file has more than one link"));
    EXPECT_TRUE(logged("not a regular file"));
    EXPECT_TRUE(logged("Is a directory"));
    EXPECT_TRUE(logged("[inbox] Path escapes inbox dir: "));
}

TEST_F(Ingest, NamesOutsideTheRuleAreRefusedSilently) {
    for (const char* name : {"a.txt", "a.MD", "a.md.txt", ".md"}) {
        spit(box / name, "x");
        EXPECT_FALSE(inbox::resolve_inbox_path(box / name, box)) << name;
    }
    EXPECT_TRUE(inbox::resolve_inbox_path((spit(box / ".hidden.md", "x"), box / ".hidden.md"), box));
    EXPECT_TRUE(log_capture.lines().empty());
    EXPECT_FALSE(inbox::resolve_inbox_path(box / "gone.md", box));
    EXPECT_TRUE(logged("[inbox] Could not resolve "));
}

// Changes the source while the page is being announced: the file read is no longer the file on
// disk, so it must stay for its next notification.
class ChangingSink final : public base::EventSink {
public:
    ChangingSink(fs::path p, std::function<void(const fs::path&)> change)
        : path_(std::move(p)), change_(std::move(change)) {}
    void emit(std::string_view event, std::string_view) override {
        if (event == "pages-changed") change_(path_);
    }

private:
    fs::path path_;
    std::function<void(const fs::path&)> change_;
};

TEST_F(Ingest, ASourceThatChangedAfterItWasReadIsNotDeleted) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        const char* after;
    };
    const Case cases[] = {
        {"appended", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more\n"; }, "first part\nmore\n"},
        // As a rewrite within one tick of the file system's clock: same size, same times.
        {"rewritten in place",
         [](const fs::path& p) {
             struct stat before {};
             ASSERT_EQ(::stat(p.c_str(), &before), 0);
             std::ofstream(p, std::ios::binary | std::ios::trunc) << "other part\n";
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         },
         "other part\n"},
    };
    std::size_t made = 0;
    for (const auto& c : cases) {
        ChangingSink sink(box / "slow.md", c.change);
        ctx.events = &sink;
        drop_and_ingest("slow.md", "first part\n");
        EXPECT_EQ(read(box / "slow.md"), c.after) << c.name;
        EXPECT_EQ(log_capture.count("it changed after it was read"), made + 1) << c.name;
        EXPECT_EQ(pages().size(), ++made) << c.name;
        ctx.events = nullptr;
        fs::remove(box / "slow.md");
    }
}

// Renames the source away while its page is being announced, as a writer that moves its file
// out and back in while the import runs.
class MovingSink final : public base::EventSink {
public:
    MovingSink(fs::path from, fs::path to) : from_(std::move(from)), to_(std::move(to)) {}
    void emit(std::string_view event, std::string_view) override {
        if (event == "pages-changed" && !moved) moved = ::rename(from_.c_str(), to_.c_str()) == 0;
    }
    bool moved = false;

private:
    fs::path from_, to_;
};

// One source file gives one page: back in the inbox unchanged it is deleted, not imported again,
// while a changed file or another file with the same text still is.
TEST_F(Ingest, AFileMovedAwayDuringItsImportAndBackIsImportedOnce) {
    inbox::ImportedSources imported;
    ctx.imported = &imported;
    nt::TempDir outside{"nuvrel-away"};
    MovingSink sink(box / "round.md", outside.path() / "away.md");
    ctx.events = &sink;
    drop_and_ingest("round.md", "last content\n");
    ASSERT_TRUE(sink.moved);
    EXPECT_EQ(pages().size(), 1u);
    ctx.events = nullptr;

    fs::rename(outside.path() / "away.md", box / "round.md");
    inbox::ingest_inbox_file(box / "round.md", ctx);
    EXPECT_FALSE(fs::exists(box / "round.md"));
    EXPECT_EQ(pages().size(), 1u);
    EXPECT_TRUE(logged("[inbox] Already imported: "));

    // The same text in a new file, and a remembered file whose text changed: both are new pages.
    drop_and_ingest("round.md", "last content\n");
    EXPECT_EQ(pages().size(), 2u);
    ctx.events = &sink;
    sink.moved = false;
    drop_and_ingest("round.md", "first version\n");
    ASSERT_TRUE(sink.moved);
    ctx.events = nullptr;
    fs::rename(outside.path() / "away.md", box / "round.md");
    std::ofstream(box / "round.md", std::ios::app) << "second version\n";
    inbox::ingest_inbox_file(box / "round.md", ctx);
    EXPECT_FALSE(fs::exists(box / "round.md"));
    EXPECT_EQ(pages().size(), 4u);
}

TEST_F(Ingest, AFailedPageCreationLeavesTheFileInTheInbox) {
    // A file where the target folder would be: the page cannot be created.
    spit(vault.path() / "travel", "not a folder");
    drop_and_ingest("trip.md", "---\nfolder: travel\n---\nBody\n");
    EXPECT_TRUE(fs::exists(box / "trip.md"));
    EXPECT_FALSE(fs::exists(box / "failed"));
    EXPECT_TRUE(logged("[inbox] Failed to create page from "));
}

}  // namespace
}  // namespace nuvrel
