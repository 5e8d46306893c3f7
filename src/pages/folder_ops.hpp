#pragma once
// Folders of a vault: create, rename (with the front matter of the pages inside), delete
// (its pages to the trash or into another folder first) and list.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "pages/page.hpp"

namespace nuvrel::pages {

inline constexpr std::string_view kDefaultFolder = "general";

// The trimmed name of the folder created (with its parents).
PageResult<std::string> create_folder_dir(const std::filesystem::path& vault_dir, std::string_view name);

// Every page file of the renamed tree that reads, at its new path; `rewritten` tells whether
// its front-matter folder could be updated.
struct RenamedPage {
    Page page;
    bool rewritten = false;
};
// Renames the folder, then sets `folder` of every readable page below it to its new folder
// (updated_at kept). Page files that cannot be read or written are left as they are.
PageResult<std::vector<RenamedPage>> rename_folder_on_disk(const std::filesystem::path& vault_dir,
                                                           std::string_view old_name, std::string_view new_name);

// What a folder deletion did to the pages, so the caller can follow in the index.
struct FolderDeletion {
    std::vector<std::string> trashed_ids;  // page ids of trashed pages that could be read
    std::vector<Page> moved;               // moved pages at their new paths (stored body)
};
// Action "delete_pages" or "move_pages:<target>". A target that is the folder itself or lies
// inside it is refused before anything moves; a moved page whose name is taken in the target
// gets the next free name. Then the folder goes with all that is left in it.
// `done` tells what happened to the pages also when a later step failed.
PageResult<void> delete_folder_pages(const std::filesystem::path& vault_dir, std::string_view name,
                                     std::string_view action, std::uint32_t retention_days, FolderDeletion& done,
                                     const base::Clock& clock = base::system_clock());

// What walk_open_tree finds: a name that is no folder, in the open folder holding it.
struct TreeEntry {
    int folder;             // the folder it was listed in, open
    std::string_view name;  // its name there
    std::string relative;   // the walk's `relative` joined with the folders on the way and the name
    bool link;              // a symbolic link, listed as itself
};
// Every name below the open folder `dir` that is no folder, hidden and _media ones included, in
// listing order, depth first: each folder opened in the one it was listed in as the folder it was
// seen as (no link followed), so a folder swapped for a link meanwhile is neither entered nor
// listed. A `visit` answering false ends the walk. A folder that cannot be read is left out and
// the walk goes on; the errno of the first such failure, or 0.
int walk_open_tree(int dir, const std::string& relative, const std::function<bool(const TreeEntry&)>& visit);

// Every folder of the vault (hidden and _media folders left out), sorted stably by lower case.
PageResult<std::vector<std::string>> collect_folder_names(const std::filesystem::path& vault_dir);

}  // namespace nuvrel::pages
