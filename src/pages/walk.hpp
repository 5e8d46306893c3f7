#pragma once
// The vault walk shared by the listing and the full load.
// walk_page_tree reads folders with the system's directory calls; the standard library's walk
// stays as walk_page_files_reference.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::pages {

struct WalkedFile {
    std::filesystem::path absolute;
    std::string relative;  // vault-relative, "/" separators
};

// Calls `visit` for every page file below the vault folder. Skips names beginning with "."
// and "_media" folders and never enters a linked folder. Names that are not UTF-8 are shown
// with replacement characters, and logged once as a warning.
void walk_page_files(const std::filesystem::path& vault_dir, const std::function<void(const WalkedFile&)>& visit);
// The same walk through the standard library's directory iterator, kept as the reference.
void walk_page_files_reference(const std::filesystem::path& vault_dir,
                               const std::function<void(const WalkedFile&)>& visit);

// The walk's page files in walk order, each by its folder and its name in it. The first
// `keep_open` folders stay open while the tree lives, so their files open by name alone.
// Elements never move once added, so others may hold on to them while the walk goes on.
struct PageTree {
    struct Folder {
        std::filesystem::path path;
        int fd = -1;
    };
    struct File {
        std::uint32_t folder = 0;
        std::string name;      // as the folder lists it
        std::string relative;  // as WalkedFile has it
        bool link = false;     // a symbolic link to a page file of the vault
    };
    std::deque<Folder> folders;
    std::deque<File> files;

    PageTree() = default;
    PageTree(PageTree&& other) noexcept;
    PageTree& operator=(PageTree&&) = delete;
    ~PageTree();
    std::filesystem::path absolute(const File& f) const { return folders[f.folder].path / f.name; }
};
// `folder_read`, when given, is called after each folder's files were added, from the walking
// thread: the tree changes only between its calls. `folder_opened`, when given, is called with
// each folder's place in the tree, its vault-relative path and its open descriptor before its
// entries are read.
using FolderOpened = std::function<void(std::uint32_t folder, const std::string& relative, int fd)>;
PageTree walk_page_tree(const std::filesystem::path& vault_dir, std::size_t keep_open = 0,
                        const std::function<void(const PageTree&)>& folder_read = {},
                        const FolderOpened& folder_opened = {});

// One open folder's entries as the walk takes them, in its listing order: `file` gets each page
// file (its name, vault-relative path and whether it is a link), `folder` each folder to enter.
// `root` is the vault folder's canonical path, which a linked file must lie in.
void read_page_folder(int fd, const std::filesystem::path& dir, const std::string& relative,
                      const std::filesystem::path& root,
                      const std::function<void(std::string_view name, std::string relative, bool link)>& file,
                      const std::function<void(std::string_view name, std::string relative)>& folder);

// The text of a regular file named by the walk, itself no link; none when unreadable or not
// UTF-8. Non-blocking, so a file swapped for a FIFO after the walk cannot stall the reader.
std::optional<std::string> read_walked_file(const std::filesystem::path& path);

// Logs a warning naming a name that is not UTF-8, below `parent` (vault-relative, empty for
// the vault folder), its bytes escaped.
void warn_undecodable_name(std::string_view parent, std::string_view name);

}  // namespace nuvrel::pages
