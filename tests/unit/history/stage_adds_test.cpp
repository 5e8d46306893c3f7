// Staging a changed file from its bytes (StageAdds::own) must leave the index exactly as the
// library's own add (StageAdds::library): every entry's stat data, mode, size, flags and object,
// over plain pages, an executable, a link, an empty file, odd names, and with attributes or
// end-of-line conversion configured, where the library's way must be taken.
#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "history/git_raii.hpp"
#include "history/stage_scan.hpp"
#include "staged_index.hpp"
#include "vault_repo.hpp"

namespace nuvrel::history {
namespace {

using test::VaultRepo;

struct Entry {
    std::string path;
    std::int32_t ctime_s, mtime_s;
    std::uint32_t ctime_ns, mtime_ns, dev, ino, mode, uid, gid, file_size;
    std::uint16_t flags, flags_extended;
    std::string id;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Entry& e) {
    return o << e.path << " mode " << std::oct << e.mode << std::dec << " size " << e.file_size << " id " << e.id
             << " ino " << e.ino << " dev " << e.dev << " m " << e.mtime_s << "." << e.mtime_ns << " c " << e.ctime_s
             << "." << e.ctime_ns << " flags " << e.flags << "/" << e.flags_extended;
}

// The index after staging the work tree through `adds`, from the index on disk (left unwritten).
std::vector<Entry> staged(const VaultRepo& v, StageAdds adds) {
    const auto done = test::stage_work_tree(v, adds);
    if (!done) return {};
    git_index* index = done->index.get();
    git_odb* odb = nullptr;
    EXPECT_EQ(git_repository_odb(&odb, done->repo.get()), 0);
    const detail::Odb owned_odb{odb};
    std::vector<Entry> out;
    for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        // Every object the index names is in the repository.
        EXPECT_EQ(git_odb_exists(odb, &e->id), 1) << e->path;
        out.push_back({e->path, e->ctime.seconds, e->mtime.seconds, e->ctime.nanoseconds, e->mtime.nanoseconds, e->dev,
                       e->ino, e->mode, e->uid, e->gid, e->file_size, e->flags, e->flags_extended,
                       detail::oid_hex(e->id)});
    }
    return out;
}

void expect_same_staging(const VaultRepo& v, const std::string& when) {
    const auto library = staged(v, StageAdds::library);
    const auto own = staged(v, StageAdds::own);
    ASSERT_FALSE(library.empty()) << when;
    ASSERT_EQ(own.size(), library.size()) << when;
    for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(own[i], library[i]) << when;
}

TEST(StageAdds, FromTheBytesTheIndexIsTheLibrarys) {
    VaultRepo v;
    v.write(".gitignore", ".securenotes/\n*.tmp\n");
    v.git_ok("add .gitignore");
    v.git_ok("commit -q -m seed");
    // Tracked and then changed, new in new folders, and some the library's way only.
    v.write("general/2024-05-01-093000-old.md", "---\nid: a\n---\n\nold\n");
    v.git_ok("add -A");
    v.git_ok("commit -q -m two");
    v.write("general/2024-05-01-093000-old.md", "---\nid: a\n---\n\nnew, and longer than before\n");
    for (int i = 0; i < 40; ++i)
        v.write("home-mail" + std::to_string(i % 3) + "/2024-05-01-093000-account-" + std::to_string(i) + ".md",
                "---\nid: " + std::to_string(i) + "\n---\n\n:::secret[Account]\nPassword: enc:v1:x\n:::\n");
    v.write("empty.md", "");
    v.write("crlf text.md", "one\r\ntwo\r\n");
    v.write("deep/a/b/c (1).md", std::string(70'000, 'z'));
    v.write("tool.sh", "#!/bin/sh\n");
    ::chmod((v.path() / "tool.sh").c_str(), 0755);
    v.write("odd~name.md", "tilde");
    v.write("caf\xC3\xA9.md", "non-ASCII name");
    std::filesystem::create_symlink("general/2024-05-01-093000-old.md", v.path() / "link.md");
    // Let the stamps fall behind the index's, as in a vault edited over time.
    ::sleep(1);
    expect_same_staging(v, "plain");

    // Attributes in one folder: its files take the library's way (and are converted there).
    v.write("home-mail1/.gitattributes", "*.md text eol=crlf\n");
    expect_same_staging(v, "attributes in a folder");
    std::filesystem::remove(v.path() / "home-mail1/.gitattributes");

    v.write(".gitattributes", "*.md ident\n");
    expect_same_staging(v, "attributes at the top");
    std::filesystem::remove(v.path() / ".gitattributes");

    std::filesystem::create_directories(v.path() / ".git/info");
    v.write(".git/info/attributes", "*.md text\n");
    expect_same_staging(v, "attributes of the repository");
    std::filesystem::remove(v.path() / ".git/info/attributes");

    v.git_ok("config core.autocrlf input");
    expect_same_staging(v, "end-of-line conversion");
    v.git_ok("config core.autocrlf false");
    v.git_ok("config filter.same.clean cat");
    expect_same_staging(v, "a filter configured");
    v.git_ok("config --unset filter.same.clean");
    v.git_ok("config core.filemode false");
    expect_same_staging(v, "file modes not trusted");
}

}  // namespace
}  // namespace nuvrel::history
