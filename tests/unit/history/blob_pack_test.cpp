// Many new files are staged through one pack: the index must be the one the library's adds
// make, every object readable by git, and the pack's index the bytes the library's own indexer
// writes for the same pack.
#include "history/blob_pack.hpp"

#include <git2.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "history/commit.hpp"
#include "history/git_raii.hpp"
#include "history/stage_scan.hpp"
#include "staged_index.hpp"
#include "support/files.hpp"
#include "vault_repo.hpp"

namespace nuvrel::history {
namespace {

namespace fs = std::filesystem;
using test::VaultRepo;

std::vector<fs::path> pack_files(const VaultRepo& v, const std::string& ext) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(v.path() / ".git/objects/pack"))
        if (e.path().extension() == ext) out.push_back(e.path());
    return out;
}

std::string page(int i) {
    return "---\nid: " + std::to_string(i) + "\n---\n\n:::secret[Account " + std::to_string(i) +
           "]\nPassword: enc:v1:" + std::string(static_cast<std::size_t>(40 + i % 7), 'q') + "\n:::\n";
}

// Each entry of the index after staging through `adds`, as path, mode, size and object.
std::vector<std::string> staged_entries(const VaultRepo& v, StageAdds adds) {
    const auto staged = test::stage_work_tree(v, adds);
    if (!staged) return {};
    git_index* index = staged->index.get();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < git_index_entrycount(index); ++i) {
        const git_index_entry* e = git_index_get_byindex(index, i);
        out.push_back(std::string(e->path) + " " + std::to_string(e->mode) + " " + std::to_string(e->file_size) + " " +
                      std::to_string(e->ino) + " " + std::to_string(e->mtime.seconds) + "." +
                      std::to_string(e->mtime.nanoseconds) + " " + std::to_string(e->flags) + "/" +
                      std::to_string(e->flags_extended) + " " + detail::oid_hex(e->id));
    }
    return out;
}

TEST(BlobPack, ManyNewFilesGoInOnePackAndTheIndexIsTheLibrarys) {
    VaultRepo v;
    v.write(".gitignore", ".securenotes/\n*.tmp\n");
    v.git_ok("add .gitignore");
    v.git_ok("commit -q -m seed");
    for (int i = 0; i < 150; ++i)
        v.write("home-mail" + std::to_string(i % 4) + "/2024-05-01-093000-account-" + std::to_string(i) + ".md",
                page(i));
    // Two files of the same bytes, an empty one, and names that take the library's way.
    v.write("general/same-a.md", "same bytes\n");
    v.write("general/same-b.md", "same bytes\n");
    v.write("general/empty.md", "");
    v.write("caf\xC3\xA9.md", "non-ASCII name");
    v.write("notes.tmp", "ignored");

    const auto own = staged_entries(v, StageAdds::own);
    ASSERT_EQ(pack_files(v, ".idx").size(), 1u);
    ASSERT_EQ(pack_files(v, ".pack").size(), 1u);
    const auto library = staged_entries(v, StageAdds::library);
    ASSERT_EQ(own.size(), 155u);
    EXPECT_EQ(own, library);

    auto id = commit_all(v.path(), "Import 150 entries");
    ASSERT_TRUE(id && id->has_value());
    v.expect_fsck_clean();
    EXPECT_EQ(v.git_ok("show HEAD:home-mail3/2024-05-01-093000-account-7.md"), page(7));
    EXPECT_EQ(v.git_ok("show HEAD:general/same-b.md"), "same bytes\n");
    const std::string counted = v.git_ok("count-objects -v");
    EXPECT_NE(counted.find("in-pack: 152"), std::string::npos) << counted;
    EXPECT_NE(counted.find("garbage: 0"), std::string::npos) << counted;
    // A later commit of one change, and a repack, keep all of it readable.
    v.write("home-mail0/2024-05-01-093000-account-0.md", page(1000));
    ASSERT_TRUE(commit_all(v.path(), "Edit"));
    v.git_ok("gc -q --prune=now");
    v.expect_fsck_clean();
    EXPECT_EQ(v.git_ok("show HEAD:home-mail0/2024-05-01-093000-account-0.md"), page(1000));
}

// Each entry is its header and a zlib stream that opens to the very bytes, its checksum the
// entry's, at every size a page file comes in (none, a byte, a page, large and incompressible).
TEST(BlobPack, EachEntryOpensToItsBytes) {
    std::string noise(300'000, '\0');
    std::uint32_t x = 12345;
    for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    BlobDeflater deflater;
    for (const std::string& bytes : {std::string(), std::string("a"), page(7), std::string(70'000, 'x'), noise}) {
        SCOPED_TRACE(bytes.size());
        std::string entries = "before";
        PackableBlob blob;
        ASSERT_TRUE(deflater.make(bytes, entries, blob));
        ASSERT_EQ(blob.at, 6u);
        ASSERT_EQ(entries.size(), blob.at + blob.length);
        const auto* at = reinterpret_cast<const unsigned char*>(entries.data() + blob.at);
        EXPECT_EQ(blob.crc, crc32(crc32(0L, Z_NULL, 0), at, static_cast<uInt>(blob.length)));
        // The header: type 3 and the size, four bits and then seven a byte.
        std::size_t size = at[0] & 15u, shift = 4, head = 1;
        EXPECT_EQ((at[0] >> 4) & 7u, 3u);
        for (bool more = (at[0] & 0x80u) != 0; more; ++head, shift += 7) {
            size |= static_cast<std::size_t>(at[head] & 0x7fu) << shift;
            more = (at[head] & 0x80u) != 0;
        }
        EXPECT_EQ(size, bytes.size());
        std::string opened(bytes.size() + 1, '\0');
        uLongf got = static_cast<uLongf>(opened.size());
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(opened.data()), &got, at + head,
                             static_cast<uLong>(blob.length - head)),
                  Z_OK);
        opened.resize(got);
        EXPECT_EQ(opened, bytes);
    }
}

TEST(BlobPack, ItsIndexIsTheOneTheLibrarysIndexerWrites) {
    VaultRepo own_repo;
    VaultRepo library_repo;
    const auto write = [](const VaultRepo& v, PackIndexing indexing) {
        auto repo = detail::open_vault_repo(v.path());
        EXPECT_TRUE(repo.has_value());
        BlobDeflater deflater;
        std::string entries;
        std::vector<PackableBlob> blobs(300);
        for (int i = 0; i < 300; ++i)
            EXPECT_TRUE(deflater.make(i % 50 == 0 ? std::string(100'000 + i, 'x') : page(i), entries,
                                      blobs[static_cast<std::size_t>(i)]));
        BlobPack pack;
        for (const auto& b : blobs) pack.add(b, entries);
        pack.add(blobs[3], entries);  // taken once
        EXPECT_EQ(pack.count(), 300u);
        auto name = pack.write(repo->get(), indexing);
        EXPECT_TRUE(name.has_value()) << (name ? "" : name.error().display());
        return name ? *name : std::string();
    };
    const std::string name = write(own_repo, PackIndexing::own);
    ASSERT_EQ(write(library_repo, PackIndexing::library), name);
    const std::string at = ".git/objects/pack/" + name;
    EXPECT_EQ(testing::slurp(own_repo.path() / (at + ".pack")), testing::slurp(library_repo.path() / (at + ".pack")));
    EXPECT_EQ(testing::slurp(own_repo.path() / (at + ".idx")), testing::slurp(library_repo.path() / (at + ".idx")));
    EXPECT_EQ(fs::status(own_repo.path() / (at + ".idx")).permissions(),
              fs::status(library_repo.path() / (at + ".idx")).permissions());
    own_repo.git_ok("verify-pack " + (own_repo.path() / (at + ".idx")).string());
}

}  // namespace
}  // namespace nuvrel::history
