#pragma once
// Placing page files in the vault: names, folder checks, creating and rewriting pages.
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/file_stamp.hpp"
#include "base/files.hpp"
#include "pages/page.hpp"

namespace nuvrel::platform {
class FileFlushBatch;
}

namespace nuvrel::pages {

// ASCII slug of a title: transliterated, lower case, runs of other characters as one "-",
// at most 60 characters, never ending in "-".
std::string slugify_title(std::string_view title);
// The same form without the length cut.
std::string slug_form(std::string_view text);

// "%Y-%m-%d-%H%M%S" of the time (UTC), "-", the slug, ".md".
std::string page_file_name(std::string_view title, const UtcDateTime& created);

// Refuses empty paths, backslashes, control characters, leading/trailing/double "/", and
// segments that are empty, begin with "." or are "_media". Errors are InvalidFolderName.
PageResult<void> validate_folder_path(std::string_view folder);
// The folder path as validate_folder_path judges it: the whole and each segment trimmed of
// surrounding white space. What is written and checked further is this, never the text given,
// so " ai/memory/b" cannot become a look-alike of ai/memory/b.
std::string checked_folder_path(std::string_view folder);

// The vault folder joined with the relative path (not canonical), refused with
// PageNotFound when it has a ".." segment or a control character, or when its real location
// (links followed) is outside the vault or in, or at, one of the vault's dot folders.
// A path that open_plain_vault_path opens is taken at once; the rest as reach_vault_entry
// reaches it.
PageResult<std::filesystem::path> resolve_vault_relative_path(const std::filesystem::path& vault_dir,
                                                              std::string_view relative);
// The same by the real locations (canonical) of the vault and of the path every time.
PageResult<std::filesystem::path> resolve_vault_relative_path_reference(const std::filesystem::path& vault_dir,
                                                                        std::string_view relative);

// The vault file or folder at `relative` opened with `flags` where its real location is plain
// without asking: its names none empty nor beginning with ".", no backslash or control
// character, and no link on its way, to the vault or below it. Then its real location is the
// vault folder's joined with it, which resolve_vault_relative_path accepts. Else (also when it
// cannot be opened) no handle, and resolve_vault_relative_path_reference decides.
base::FileHandle open_plain_vault_path(const std::filesystem::path& vault_dir, std::string_view relative, int flags);
// The whole of a short regular file that open_plain_vault_path would open for reading, opened,
// read and closed into a buffer of the thread's own; valid until the thread's next call. None
// where it is not read so (a longer or empty file, no such file, a link on its way, not a regular
// file): open_plain_vault_path and the ordinary read decide.
// With `stamp`: the file's stamp as it was before the read, where it was read.
std::optional<std::string_view> read_plain_vault_file(const std::filesystem::path& vault_dir, std::string_view relative,
                                                      base::FileStamp* stamp = nullptr);
// The stamp of the file read_plain_vault_file would read now, found through the same open (no
// link on the way, no read); none where that open reaches nothing.
std::optional<base::FileStamp> stamp_plain_vault_file(const std::filesystem::path& vault_dir,
                                                      std::string_view relative);

// What a vault-relative path reaches, found from the vault folder as every later call works on
// it: the folder holding its last name, and the entry opened there. A path with no link on its
// way is opened at once (open_plain_vault_path's open); else name by name from the vault folder
// (platform::reach_beneath), the vault's own links followed by their text and never out of it.
// The path is refused with PageNotFound as resolve_vault_relative_path refuses it: a ".."
// segment, a control character, a way out of the vault, a link that leads nowhere, a dot folder
// of the vault on the way or at its end. Io where the vault folder cannot be opened.
struct VaultEntry {
    base::FileHandle folder;  // O_PATH of the folder holding `name`; none where one is in the way
    std::string name;         // the last name, where its link leads when `follow_last`
    base::FileHandle opened;  // opened with the flags asked; none where it is missing
    // The names not there yet below `folder`, the folders to make and then `name`.
    std::vector<std::string> missing;
    int blocked = 0;  // ENOTDIR where a name on the way is no folder
};
PageResult<VaultEntry> reach_vault_entry(const std::filesystem::path& vault_dir, std::string_view relative, int flags,
                                         bool follow_last = true);
// The vault folder at `relative` reached as reach_vault_entry does, the folders missing made one
// in the other, and opened (O_PATH).
PageResult<base::FileHandle> make_vault_folder(const std::filesystem::path& vault_dir, std::string_view relative);

// True when both open handles (O_PATH will do) are the same file or folder.
bool same_open_file(int a, int b) noexcept;

// True when `real`, a canonical path, is the canonical vault folder `root` or lies below it,
// neither in nor at one of its dot folders (.git, .securenotes, .inbox, ...).
bool is_vault_content_path(const std::filesystem::path& root, const std::filesystem::path& real);

// U+0000-U+001F or U+007F anywhere in the text.
bool has_control_character(std::string_view text) noexcept;

// Creates a new page file under a generated name; never replaces an existing file.
PageResult<Page> create_new_page(const std::filesystem::path& vault_dir, std::string_view title,
                                 std::string_view folder, std::string_view body, bool encrypted,
                                 const base::Clock& clock = base::system_clock());

// The folders of new pages whose flush is left to the caller: each flushed once for a run of
// many pages (an import) instead of once a page, before the run reports them written.
class FolderFlushes {
public:
    void add(const std::filesystem::path& folder);
    // Every folder added since the last flush, each by its own flush, through `batch` where
    // given; the first failure is reported.
    PageResult<void> flush(platform::FileFlushBatch* batch = nullptr);

private:
    // By their text: a page's folders are added once a page, and paths compare name by name.
    std::set<std::string> folders_;
};

// The folders of one run of new pages in one vault (an import): each folder is resolved and
// checked against the vault once (resolve_vault_relative_path), made once and then held open,
// so that every page of the run lands in the folder that was checked and costs only its own
// file: written with no name and linked in (base::UnnamedFile) where the file system can.
class NewPageFolders {
public:
    NewPageFolders();
    ~NewPageFolders();
    NewPageFolders(const NewPageFolders&) = delete;
    NewPageFolders& operator=(const NewPageFolders&) = delete;

    struct Folder {
        std::filesystem::path dir;  // the vault folder joined with the folder path, as resolved
        base::FileHandle open;      // once made
        // The folders that took a new name when it was made: the one above each folder made.
        std::vector<std::filesystem::path> made_in;
    };
    // The folder as resolve_vault_relative_path gives it, resolved at its first use only.
    PageResult<Folder*> resolve(const std::filesystem::path& vault_dir, const std::string& folder);
    // Makes the folder (and missing parents) and opens it, at its first use only.
    PageResult<void> make(Folder& folder);

    bool unnamed_files = true;  // false once the file system refused an unnamed file

private:
    std::filesystem::path vault_;
    std::unordered_map<std::string, Folder> folders_;
};

// The front matter's encryption flags of a new page, auto_encrypted counting only with
// encrypted, and its tags, written in the same create so that no failure leaves it untagged;
// with folder_flushes, the page's folder is left to be flushed through it; with folders, the
// page's folder is taken from the run's folders.
struct NewPageFlags {
    bool encrypted = false;
    bool auto_encrypted = false;
    std::vector<std::string> tags = {};
    FolderFlushes* folder_flushes = nullptr;
    NewPageFolders* folders = nullptr;
};
PageResult<Page> create_new_page(const std::filesystem::path& vault_dir, std::string_view title,
                                 std::string_view folder, std::string_view body, NewPageFlags flags,
                                 const base::Clock& clock = base::system_clock());

// A new page of a run written with no name and not yet flushed: a run flushes many at once
// (start_unplaced_flushes, finish_unplaced_flushes) and then gives each its name in order
// (place_unplaced_page), so that no name ever shows a page whose bytes are not flushed, and the
// names are those create_new_page would have given one page after another.
struct UnplacedPage {
    Page page;  // its path set once placed
    NewPageFolders::Folder* folder = nullptr;
    std::string name;  // the first name it asks for
    std::string text;  // the file's bytes
    std::optional<base::UnnamedFile> file;
};
// create_new_page up to the file's name. None when the page cannot be written so (a file system
// without unnamed files, the folder gone since it was made): the caller places the pages before
// it and then takes create_new_page with the run's folders.
PageResult<std::optional<UnplacedPage>> write_unplaced_page(const std::filesystem::path& vault_dir,
                                                            std::string_view title, std::string_view folder,
                                                            std::string_view body, NewPageFolders& folders,
                                                            const base::Clock& clock = base::system_clock());
// Flushes the pages' bytes, many at once, in two halves (FileFlushBatch::start and finish), so
// that a run writes its next pages while these flush: at most FileFlushBatch::kBatch pages a
// group, and the groups finished in the order started; finish gives 0 or the errno of each
// page's flush, of its bytes only: its name is its folder's flush's (FolderFlushes).
void start_unplaced_flushes(std::span<const UnplacedPage> pages, platform::FileFlushBatch& batch);
std::vector<int> finish_unplaced_flushes(std::span<const UnplacedPage> pages, platform::FileFlushBatch& batch);
// Gives a flushed page the first free name of its folder; with `flushes`, the folder's flush is
// left to it.
PageResult<Page> place_unplaced_page(NewPageFolders& folders, UnplacedPage& page, FolderFlushes* flushes);

// Writes `text` as a new page file named `name` in `folder`, or else the first free
// "{stem}-{n}.md" from n = 2; never replaces or follows an existing entry. The content is flushed
// before the name appears, so no name ever shows an empty or partial page. Returns the file.
// With `flushes`, the folder's flush is left to it.
PageResult<std::filesystem::path> write_new_page_file(const std::filesystem::path& folder, std::string_view name,
                                                      std::string_view text, FolderFlushes* flushes = nullptr);
// The same in the open folder `folder_fd`, whose path is `folder`.
PageResult<std::filesystem::path> write_new_page_file_at(int folder_fd, const std::filesystem::path& folder,
                                                         std::string_view name, std::string_view text,
                                                         FolderFlushes* flushes = nullptr);
// The same for a page file already staged in `folder`.
PageResult<std::filesystem::path> take_free_page_name(base::StagedFile& staged, const std::filesystem::path& folder,
                                                      std::string_view name, FolderFlushes* flushes = nullptr);

// Replaces the page's tags exactly as given and stamps updated_at.
PageResult<Page> set_page_tags(const std::filesystem::path& vault_dir, std::string_view relative,
                               const std::vector<std::string>& tags, const base::Clock& clock = base::system_clock());

// Replaces a page file through a flushed temporary file beside it and a rename.
PageResult<void> replace_page_file(const std::filesystem::path& target, std::string_view text);
// The same for the file `name` of the open folder, all of it done in that folder.
PageResult<void> replace_page_file_at(int folder_fd, std::string_view name, std::string_view text);

// True for a page file name: extension "md" (lower case) after a dot that is not the first character.
bool is_page_file_name(std::string_view name);

}  // namespace nuvrel::pages
