#pragma once
// The page listing kept between runs of the program: one file in the vault's private folder
// `.securenotes` (kept out of git and sync, gone with the vault), holding each page's reply text
// and tags with the identity of the file they were read from. Only what identity and age prove
// is taken from it; a file that is damaged, of another vault folder or of another format is read
// as none.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_stamp.hpp"
#include "base/io_error.hpp"

namespace nuvrel::pages {

// One page of a kept listing file. Its views point into the file's bytes or the writer's texts.
struct ListingFileRecord {
    std::string_view path;  // vault-relative, as the listing keys it
    base::FileStamp stamp;
    bool pinned = false;
    std::int64_t seconds = 0;  // updated_at
    std::uint32_t nanos = 0;
    std::string_view json;  // the page's text in the list_pages reply
    std::string_view tags;  // as for_each_listing_file_tag reads them
};

// The tags written beside a record, each passed to `visit`.
template <class Visit>
void for_each_listing_file_tag(std::string_view coded, Visit visit) {
    while (coded.size() >= 4) {
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(coded[i])) << (8 * i);
        coded.remove_prefix(4);
        visit(coded.substr(0, n));
        coded.remove_prefix(std::min<std::size_t>(n, coded.size()));
    }
}
// The form of a page's tags that a record holds.
std::string code_listing_file_tags(const std::vector<std::string>& tags);

struct ListingFile {
    std::unique_ptr<char[]> bytes;
    std::int64_t written_ns = 0;  // the clock when what it holds was taken
    std::vector<ListingFileRecord> records;
};

// `.securenotes/page-listing` in the vault folder.
std::filesystem::path listing_file_path(const std::filesystem::path& vault_dir);
// A file of the vault folder's own in `dir`: `prefix` and a hash of the folder's path.
std::filesystem::path vault_folder_file(const std::filesystem::path& dir, std::string_view prefix,
                                        const std::filesystem::path& vault_dir);
// Where earlier versions kept the folder's listing, outside the vault: "listing-" and the hash.
std::filesystem::path old_listing_file_path(const std::filesystem::path& dir, const std::filesystem::path& vault_dir);

// Writes the records whole, owner-only, into the vault's `.securenotes`; a folder without one
// (no vault) gets nothing, and none is made.
std::expected<void, base::IoError> write_listing_file(const std::filesystem::path& vault_dir, std::int64_t taken_ns,
                                                      const std::vector<ListingFileRecord>& records);
// The vault folder's kept listing; none when missing, unreadable, damaged, not ours or of
// another vault folder.
std::optional<ListingFile> read_listing_file(const std::filesystem::path& vault_dir);
// Removes the folder's listing file an earlier version left in `dir`, when it is one of ours
// (this format, written for this vault folder), and then `dir` itself if that left it empty.
void remove_old_listing_file(const std::filesystem::path& dir, const std::filesystem::path& vault_dir);

}  // namespace nuvrel::pages
