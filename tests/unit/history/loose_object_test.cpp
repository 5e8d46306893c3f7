// Objects written as loose files without the library's write, and read back without its check:
// git names them as it would (hash-object), inflates them (cat-file, fsck), finds one copy of an
// object it held already, and a file whose bytes are not its name's is refused.
#include "history/loose_object.hpp"

#include <git2/sys/odb_backend.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "history/git_raii.hpp"
#include "vault_repo.hpp"

namespace nuvrel::history {
namespace {

using namespace detail;
namespace fs = std::filesystem;

std::string object_hex(const git_oid& id) {
    char hex[GIT_OID_HEXSZ + 1];
    return git_oid_tostr(hex, sizeof hex, &id);
}

fs::path loose_file(const test::VaultRepo& v, const std::string& hex) {
    return v.path() / ".git/objects" / hex.substr(0, 2) / hex.substr(2);
}

// The bytes of a tree of `n` entries, as git writes them (sorted names, each with a blob's id).
std::string tree_of_entries(git_repository* repo, int n) {
    const std::string content = "page";
    git_oid blob;
    EXPECT_EQ(git_blob_create_from_buffer(&blob, repo, content.data(), content.size()), 0);
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += "100644 page-" + std::to_string(100000 + i) + ".md";
        out += '\0';
        out.append(reinterpret_cast<const char*>(blob.id), GIT_OID_RAWSZ);
    }
    return out;
}

std::size_t files_beside(const test::VaultRepo& v, const std::string& hex) {
    const fs::path folder = loose_file(v, hex).parent_path();
    std::size_t files = 0;
    if (fs::exists(folder))
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
    return files;
}

struct Opened {
    Repo repo;
    Odb odb;
};

Opened open_store(const test::VaultRepo& v) {
    ensure_libgit2();
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, v.path().c_str()), 0);
    Repo repo{raw};
    git_odb* odb = nullptr;
    EXPECT_EQ(git_repository_odb(&odb, repo.get()), 0);
    return {std::move(repo), Odb{odb}};
}

TEST(LooseObjects, WritesWhatGitNamesAndReadsAndKeepsOneCopy) {
    struct Case {
        std::string what;
        git_object_t type;
        int tree_entries;  // a tree's entries, else a blob of text
        bool packed_before;
    };
    const std::vector<Case> cases = {
        {"a page's blob", GIT_OBJECT_BLOB, 0, false},
        {"a small tree, deflated", GIT_OBJECT_TREE, 3, false},
        {"a folder's tree of thousands of entries, stored", GIT_OBJECT_TREE, 3000, false},
        {"a blob the pack holds", GIT_OBJECT_BLOB, 0, true},
        {"a large tree the pack holds", GIT_OBJECT_TREE, 3000, true},
    };
    for (const auto& c : cases) {
        test::VaultRepo v;
        v.write("seed.md", "seed");
        v.git_ok("add -A");
        v.git_ok("commit -qm seed");
        auto o = open_store(v);
        const std::string bytes = c.type == GIT_OBJECT_BLOB ? "---\ntitle: " + c.what + "\n---\nbody\n"
                                                            : tree_of_entries(o.repo.get(), c.tree_entries);
        const std::string type = git_object_type2string(c.type);
        const fs::path file = v.root() / "object";
        std::ofstream(file, std::ios::binary) << bytes;
        const std::string git_hex =
            test::VaultRepo::trim(v.git_ok("hash-object -t " + type + " --literally " + file.string()));
        if (c.packed_before) {
            // Into the repository, then packed, and the loose copy gone (its folder may stay: the
            // seed's commit, named by its time, can share it).
            v.git_ok("hash-object -w -t " + type + " --literally " + file.string());
            const auto packed =
                testing::run_command("echo " + git_hex + " | git -C " + testing::shell_quote(v.path().string()) +
                                     " pack-objects -q .git/objects/pack/pack 2>&1");
            ASSERT_EQ(packed.exit_code, 0) << packed.out;
            v.git_ok("prune-packed");
            ASSERT_FALSE(fs::exists(loose_file(v, git_hex))) << c.what;
            // The library learns of the new pack as a process opening the repository would.
            o = open_store(v);
        }
        // The seed's commit, named by its time, can share the object's folder.
        const std::size_t files_before = files_beside(v, git_hex);
        LooseObjects loose;
        const auto id = loose.write(o.repo.get(), o.odb.get(), c.type, bytes);
        ASSERT_TRUE(id.has_value()) << c.what;
        EXPECT_EQ(object_hex(*id), git_hex) << c.what;
        EXPECT_EQ(fs::exists(loose_file(v, git_hex)), !c.packed_before) << c.what;
        EXPECT_EQ(test::VaultRepo::trim(v.git_ok("cat-file -t " + git_hex)), type) << c.what;
        EXPECT_EQ(v.git_ok("cat-file " + type + " " + git_hex), bytes) << c.what;
        // Written again: the same name, no second file beside it.
        const auto again = loose.write(o.repo.get(), o.odb.get(), c.type, bytes);
        ASSERT_TRUE(again.has_value()) << c.what;
        EXPECT_EQ(object_hex(*again), git_hex) << c.what;
        EXPECT_EQ(fs::exists(loose_file(v, git_hex)), !c.packed_before) << c.what;
        EXPECT_EQ(files_beside(v, git_hex), files_before + (c.packed_before ? 0u : 1u)) << c.what;

        const auto read = loose.read(o.odb.get(), *id, c.type);
        ASSERT_TRUE(read.has_value()) << c.what;
        EXPECT_EQ(*read, bytes) << c.what;
        const git_object_t other = c.type == GIT_OBJECT_BLOB ? GIT_OBJECT_TREE : GIT_OBJECT_BLOB;
        EXPECT_FALSE(loose.read(o.odb.get(), *id, other).has_value()) << c.what;
        v.expect_fsck_clean();
    }
}

TEST(LooseObjects, ReadRefusesAFileWhoseBytesAreNotItsNameAndFindsAPackMadeSince) {
    test::VaultRepo v;
    v.write("a.md", "a");
    v.write("b.md", "b");
    v.git_ok("add -A");
    v.git_ok("commit -qm seed");
    auto o = open_store(v);
    LooseObjects loose;
    const std::string a_hex = test::VaultRepo::trim(v.git_ok("rev-parse HEAD:a.md"));
    const std::string b_hex = test::VaultRepo::trim(v.git_ok("rev-parse HEAD:b.md"));
    git_oid a, b;
    ASSERT_EQ(git_oid_fromstr(&a, a_hex.c_str()), 0);
    ASSERT_EQ(git_oid_fromstr(&b, b_hex.c_str()), 0);
    // b's loose file put under a's name: a well-formed object, not the one named.
    const fs::path kept = v.root() / "a-object";
    fs::copy_file(loose_file(v, a_hex), kept);
    fs::permissions(loose_file(v, a_hex), fs::perms::owner_write, fs::perm_options::add);
    fs::copy_file(loose_file(v, b_hex), loose_file(v, a_hex), fs::copy_options::overwrite_existing);
    EXPECT_FALSE(loose.read(o.odb.get(), a, GIT_OBJECT_BLOB).has_value());
    ASSERT_TRUE(loose.read(o.odb.get(), b, GIT_OBJECT_BLOB).has_value());
    fs::copy_file(kept, loose_file(v, a_hex), fs::copy_options::overwrite_existing);
    ASSERT_TRUE(loose.read(o.odb.get(), a, GIT_OBJECT_BLOB).has_value());

    // Packed by another process after the stores last looked: found all the same.
    v.write("c.md", "c");
    v.git_ok("add -A");
    v.git_ok("commit -qm second");
    const std::string c_hex = test::VaultRepo::trim(v.git_ok("rev-parse HEAD:c.md"));
    v.git_ok("repack -adq");
    v.git_ok("prune-packed");
    git_oid c;
    ASSERT_EQ(git_oid_fromstr(&c, c_hex.c_str()), 0);
    const auto read = loose.read(o.odb.get(), c, GIT_OBJECT_BLOB);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, "c");
}

TEST(LooseObjects, FoldersOfAPackedRepositoryAreMadeAndGitStaysClean) {
    test::VaultRepo v;
    for (int i = 0; i < 50; ++i) v.write("notes/page-" + std::to_string(i) + ".md", "page " + std::to_string(i));
    v.git_ok("add -A");
    v.git_ok("commit -qm seed");
    v.git_ok("gc -q");
    const fs::path objects = v.path() / ".git/objects";
    std::size_t before = 0;
    for (const auto& e : fs::directory_iterator(objects)) before += e.path().filename().string().size() == 2;
    ASSERT_LT(before, 256u);
    auto o = open_store(v);
    make_loose_folders(o.repo.get());
    for (int i = 0; i < 256; ++i) {
        static constexpr char kDigits[] = "0123456789abcdef";
        const std::string name{kDigits[i >> 4], kDigits[i & 15]};
        EXPECT_TRUE(fs::is_directory(objects / name)) << name;
    }
    // Made again where all are there: nothing changes.
    make_loose_folders(o.repo.get());
    v.expect_fsck_clean();
    EXPECT_EQ(v.git_ok("status --porcelain"), "");
    EXPECT_EQ(test::VaultRepo::trim(v.git_ok("count-objects")), "0 objects, 0 kilobytes");
}

}  // namespace
}  // namespace nuvrel::history
