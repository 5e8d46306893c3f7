#pragma once
// Finding pages again: the vault walk, the full load, the sorted listing and previews.
// The readers take the walked files as the walk finds them, sixteen at a time through
// platform::FileBatchReader.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pages/page.hpp"

namespace nuvrel::pages {

// Every readable page, in walk order. Never fails; unreadable or damaged files are left out.
std::vector<Page> load_all_pages(const std::filesystem::path& vault_dir);
// The same pages in the same order, read one at a time and each let go once `visit` returns:
// a pass that keeps little of a page holds one page, not the vault.
void for_each_page(const std::filesystem::path& vault_dir, const std::function<void(const Page&)>& visit);

// Every readable page with its preview: pinned first, then newest updated_at; stable.
// What a listing read of a file is kept for the next listing of the same vault folder (a few
// folders, process-wide). A listing that walks every folder watches them as it goes; the next
// one looks only at the files the watch reported changed (and those it cannot answer for: links,
// files never read). When the watch cannot tell (events lost, a folder made, moved or removed),
// every file is stat'ed: a kept file then counts while its stamp proves it unchanged, and only
// files that changed, or whose stamps are too recent or untrustworthy to tell, are read.
std::vector<PageListEntry> list_vault_pages(const std::filesystem::path& vault_dir);
// Those entries as the list_pages reply: the bytes of page_list_json(list_vault_pages(dir)).
std::string list_vault_pages_json(const std::filesystem::path& vault_dir);
// The same bytes given to `piece` in blocks as they are copied, for a transport that sends each
// as it comes: the reply is never held whole. The folder's other listings wait until it returns.
void write_vault_pages_json(const std::filesystem::path& vault_dir, const std::function<void(std::string_view)>& piece);
// The side bar's first screen of the same listing, kept for the whole list asked next: an object
// of "pages", the first `rows` pinned pages and the first `rows` of each folder, none archived,
// each once and in the listing's order; "folders", each folder's count (archived ones left out),
// keyed by name; and "archived", their count.
std::string list_vault_pages_first_json(const std::filesystem::path& vault_dir, std::size_t rows);
// Reads the folder's pages into its kept listing for a list_pages about to come; a listing of
// the folder asked for meanwhile waits for this one and uses what it read.
void read_listing_ahead(const std::filesystem::path& vault_dir);
// Every tag of those pages, once, in byte order: through the same kept listing as the reply.
std::vector<std::string> list_vault_tags(const std::filesystem::path& vault_dir);
// Lets go of every kept listing; a listing under way keeps nothing of its own either. At a lock.
// A listing that changed since its file was written is written first (keep_listings_in_vaults).
void drop_kept_listings();
// Keeps each vault folder's listing between runs of the program in a file of its private folder
// `.securenotes` (a folder without one keeps none): written on a thread of its own after a
// listing that walked every folder and found changes, and at a lock. The first listing of the
// folder after the program starts (or after a lock) takes a page from it only while its file's
// identity is the same and its last change lies well before the file was written; every other
// page is read. That listing also removes the folder's file that an earlier version kept in
// `old_dir` (empty: none looked for), and `old_dir` once empty.
void keep_listings_in_vaults(const std::filesystem::path& old_dir);
// The same with the earlier files looked for in "nuvrel" of the user's cache folder
// ($XDG_CACHE_HOME or ~/.cache): what the programs with a window or a host do.
void keep_listings_in_vaults();
// None kept (the default).
void keep_no_listings();
// Waits for the listing files being written.
void wait_for_listing_files();
// How many pages the folder's kept listing took from its listing file.
std::size_t listing_file_pages(const std::filesystem::path& vault_dir);
// How many files the folder's kept listing holds.
std::size_t kept_listing_size(const std::filesystem::path& vault_dir);
// How the folder's last kept listing found its files: by walking them all, or through the watch.
enum class ListingCheck { none, walked, watched };
ListingCheck last_listing_check(const std::filesystem::path& vault_dir);
// The same two reading every file, neither taking nor keeping anything.
std::vector<PageListEntry> list_vault_pages_unkept(const std::filesystem::path& vault_dir);
std::string list_vault_pages_json_unkept(const std::filesystem::path& vault_dir);

// One-line preview of a body (at most 200 bytes of text; secret blocks show as "[secret]").
std::string page_preview(std::string_view body);

// The same through the whole-body walk and one page at a time: what the quick paths above
// are tested against.
std::string page_preview_reference(std::string_view body);
std::vector<PageListEntry> list_vault_pages_reference(const std::filesystem::path& vault_dir);

}  // namespace nuvrel::pages
