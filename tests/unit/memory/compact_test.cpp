// Compaction on a temporary vault: what stays, what moves and where, and that no decrypted
// copy of the body is released unwiped, whichever way compaction returns.
//
// The proof of the wipes is an observer on the C++ heap of this test program: while a watch is
// on, every block handed back to operator delete is searched for the secret value before it is
// freed. The value is stored only sealed, so a block still holding it is a decrypted copy that
// was released without its wipe, wherever in the call chain it was made.
#include "memory/compact.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "base/files.hpp"
#include "base/secret.hpp"
#include "memory/store.hpp"
#include "pages/page_ops.hpp"
#include "pages/secret.hpp"
#include "pages/trash.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

// The sanitizer's allocator owns operator new there, so the observer cannot be installed.
#if defined(__SANITIZE_ADDRESS__)
#define NUVREL_HEAP_OBSERVER 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NUVREL_HEAP_OBSERVER 0
#endif
#endif
#ifndef NUVREL_HEAP_OBSERVER
#define NUVREL_HEAP_OBSERVER 1
#endif

namespace {

// Longer than any short-string buffer, so every copy of it lies on the heap.
constexpr std::string_view kSecret = "correct-horse-battery-staple-4242";
std::atomic<bool> g_watching{false};
std::atomic<int> g_unwiped{0};

// Looks at a block about to be freed, then clears it: so a block found holding the value was
// written with it during its own life, never left over from one released outside a watch (by
// the test itself, say) whose memory malloc handed out again.
[[maybe_unused]] void inspect(void* p) noexcept {
    if (p == nullptr) return;
    // The whole block, the bytes malloc keeps past the request included.
    const std::size_t n = malloc_usable_size(p);
    if (g_watching.load() && std::string_view(static_cast<const char*>(p), n).find(kSecret) != std::string_view::npos)
        g_unwiped.fetch_add(1);
    nuvrel::base::secure_zero(p, n);
}

// Blocks holding the secret released unwiped while `run` ran.
template <class F>
int unwiped_during(F&& run) {
    g_unwiped = 0;
    g_watching = true;
    run();
    g_watching = false;
    return g_unwiped.load();
}

}  // namespace

#if NUVREL_HEAP_OBSERVER
void* operator new(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return ::operator new(n);
}
void operator delete(void* p) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    ::operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    ::operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    ::operator delete(p);
}
#endif

namespace nuvrel::memory {
namespace {

namespace fs = std::filesystem;

// Keeps the compiler from dropping a buffer it could prove unused.
void touch(const void* p) {
    asm volatile("" : : "g"(p) : "memory");
}

TEST(DecryptedCopyObserver, SeesACopyReleasedUnwipedAndNoWipedOne) {
    if (!NUVREL_HEAP_OBSERVER) GTEST_SKIP() << "no heap observer in a sanitizer build";
    const int unwiped = unwiped_during([] {
        {
            std::string left(kSecret);
            touch(left.data());
        }
        {
            std::string wiped(kSecret);
            touch(wiped.data());
            base::secure_zero(wiped.data(), wiped.capacity());
        }
        base::SecretString held(kSecret);
        touch(held.data());
    });
    EXPECT_EQ(unwiped, 1);
}

// While it lives, a write that would take a file past `bytes` fails with EFBIG.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit lower{bytes, old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~ScopedFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*old_handler_)(int) = SIG_DFL;
};

class Compacting : public ::testing::Test {
protected:
    void SetUp() override { seed(""); }

    // "Log": a preamble and three sections, each holding the value in a secret block; `extra`
    // is plain text in the first one.
    void seed(std::string_view extra) {
        std::string text = "# Log\nintro\n";
        for (std::string_view name : {"one", "two", "three"})
            text +=
                fmt::format("## {}\n{}:::secret[{}]\npw: {}\n:::\n", name, name == "one" ? extra : "", name, kSecret);
        auto p = write_memory_page(vault(), "proj", {.title = "Log", .content = text}, key, writer, clock);
        ASSERT_TRUE(p) << p.error().to_string();
        page_path = p->path;
        page_before = stored(page_path);
        // Sealed on disk: a copy of the value in memory can only be a decrypted one.
        ASSERT_EQ(page_before.find(kSecret), std::string::npos);
    }
    fs::path vault() const { return dir.path(); }
    std::string stored(const std::string& path) const { return base::read_file(vault() / path).value_or(""); }
    std::string archive_title() const { return "Log archive " + base::UtcDateTime::now(clock).format("%Y-%m-%d"); }
    std::string opened(const std::string& path) const {
        auto page = pages::load_page(vault(), path);
        return page ? open_secret_blocks(page->content, key) : std::string();
    }

    // Compacts "Log" under the observer; the count of unwiped copies goes to `unwiped`.
    std::expected<Compaction, CompactionFailure> compact(std::optional<std::uint64_t> keep, int& unwiped) {
        std::optional<std::expected<Compaction, CompactionFailure>> out;
        unwiped =
            unwiped_during([&] { out.emplace(compact_memory(vault(), "proj", "Log", keep, key, writer, clock)); });
        return std::move(*out);
    }

    nuvrel::testing::TempDir dir{"memory-compact"};
    nuvrel::testing::TestClock clock;
    std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32, 7);
    const MemoryWriter writer{"c1", "Agent"};
    std::string page_path, page_before;
};

TEST_F(Compacting, NothingToMoveLeavesThePageAndWipesItsOpenedBody) {
    int unwiped = -1;
    auto r = compact(std::nullopt, unwiped);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kept_sections, 3u);
    EXPECT_EQ(r->moved_sections, 0u);
    EXPECT_FALSE(r->archive_title);
    EXPECT_EQ(stored(page_path), page_before);
    EXPECT_EQ(unwiped, 0);
}

TEST_F(Compacting, MovesTheLaterSectionsIntoTheArchiveAndWipesEveryCopy) {
    int unwiped = -1;
    auto r = compact(1, unwiped);
    ASSERT_TRUE(r) << r.error().error.to_string();
    EXPECT_EQ(r->kept_sections, 1u);
    EXPECT_EQ(r->moved_sections, 2u);
    EXPECT_EQ(r->archive_title, archive_title());
    EXPECT_EQ(r->page_path, page_path);
    EXPECT_EQ(opened(page_path), fmt::format("# Log\nintro\n## one\n:::secret[one]\npw: {}\n:::\n", kSecret));
    EXPECT_EQ(opened(r->archive_path),
              fmt::format("# {0}\n\nSections moved out of `Log` by memory_compact.\n\n"
                          "## two\n:::secret[two]\npw: {1}\n:::\n## three\n:::secret[three]\npw: {1}\n:::\n",
                          archive_title(), kSecret));
    for (const auto& path : {page_path, r->archive_path}) EXPECT_EQ(stored(path).find(kSecret), std::string::npos);
    EXPECT_EQ(unwiped, 0);
}

TEST_F(Compacting, ArchiveWriteFailingWritesNothingAndWipesEveryCopy) {
    int unwiped = -1;
    std::optional<std::expected<Compaction, CompactionFailure>> r;
    {
        ScopedFileSizeLimit limit(64);
        r.emplace(compact(1, unwiped));
    }
    ASSERT_FALSE(*r);
    EXPECT_FALSE(r->error().archive_path);
    EXPECT_EQ(stored(page_path), page_before);
    EXPECT_EQ(list_memory_page_files(vault(), std::nullopt).size(), 1u);
    EXPECT_EQ(unwiped, 0);
}

TEST_F(Compacting, AppendingToTodaysArchiveWipesEveryCopyWholeBodyEncryptedOrNot) {
    for (const bool whole_body : {false, true}) {
        SCOPED_TRACE(whole_body ? "whole-body encrypted archive" : "archive with sealed blocks");
        seed("");
        const std::string old_part = fmt::format("# earlier\n:::secret[old]\npw: {}\n:::\n", kSecret);
        auto archive =
            write_memory_page(vault(), "proj", {.title = archive_title(), .content = old_part}, key, writer, clock);
        ASSERT_TRUE(archive);
        if (whole_body) {
            auto page = pages::load_page(vault(), archive->path);
            ASSERT_TRUE(page);
            page->meta.encrypted = true;
            auto text = pages::render_page_text(page->meta, *pages::encrypt_full_body(old_part, key));
            ASSERT_TRUE(text && nuvrel::testing::spit(vault() / archive->path, *text));
        }
        int unwiped = -1;
        auto r = compact(1, unwiped);
        ASSERT_TRUE(r) << r.error().error.to_string();
        EXPECT_EQ(r->archive_path, archive->path);
        const auto page = pages::load_page(vault(), archive->path);
        ASSERT_TRUE(page);
        const std::string opened_archive =
            whole_body ? *pages::decrypt_full_body(page->content, key) : open_secret_blocks(page->content, key);
        EXPECT_TRUE(opened_archive.starts_with(old_part)) << opened_archive;
        EXPECT_NE(opened_archive.find("## three\n"), std::string::npos) << opened_archive;
        EXPECT_EQ(stored(archive->path).find(kSecret), std::string::npos);
        EXPECT_EQ(unwiped, 0);
        ASSERT_TRUE(pages::move_page_to_trash(vault(), archive->path, 30, clock));
    }
}

TEST_F(Compacting, ArchiveAppendRefusedLeavesThePageAndWipesEveryCopy) {
    // An archive of today that ends inside an unclosed block cannot be appended to.
    ASSERT_TRUE(write_memory_page(
        vault(), "proj", {.title = archive_title(), .content = "old\n:::secret[open]\nv: 1\n"}, key, writer, clock));
    int unwiped = -1;
    auto r = compact(1, unwiped);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().error.to_string().find("ends inside an unclosed :::secret block"), std::string::npos)
        << r.error().error.to_string();
    EXPECT_FALSE(r.error().archive_path);
    EXPECT_EQ(stored(page_path), page_before);
    EXPECT_EQ(unwiped, 0);
}

TEST_F(Compacting, PageRewriteFailingKeepsTheArchiveAndWipesEveryCopy) {
    // A first section long enough that the page, not the archive, outgrows the file limit.
    seed(std::string(4000, 'p') + "\n");
    int unwiped = -1;
    std::optional<std::expected<Compaction, CompactionFailure>> r;
    {
        ScopedFileSizeLimit limit(3000);
        r.emplace(compact(1, unwiped));
    }
    ASSERT_FALSE(*r);
    ASSERT_TRUE(r->error().archive_path);
    EXPECT_NE(opened(*r->error().archive_path).find("## three\n"), std::string::npos);
    EXPECT_EQ(stored(page_path), page_before);
    EXPECT_EQ(unwiped, 0);
}

}  // namespace
}  // namespace nuvrel::memory
