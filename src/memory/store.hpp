#pragma once
// Agent memories: ordinary pages under `ai/memory/<namespace>`, belonging to a namespace by
// their front-matter folder, found by exact title. Every operation works on the files of the
// vault folder it is given and keeps no state.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "pages/page.hpp"

namespace nuvrel::memory {

using pages::Page;
using pages::PageError;
using pages::PageMeta;
using pages::PageResult;

enum class MemoryKind { Episodic, Semantic, Procedural };
std::string_view kind_name(MemoryKind kind) noexcept;  // "episodic", ...
// Trimmed and ASCII-lower-cased; anything else: "memory kind must be episodic, semantic or
// procedural, got '{}'".
std::expected<MemoryKind, std::string> parse_memory_kind(std::string_view text);

// 1 to 64 bytes of ASCII letters, digits, '-' and '_'; else InvalidFolderName.
PageResult<void> validate_agent_namespace(std::string_view ns);
// "ai/memory/<ns>"
std::string namespace_folder(std::string_view ns);

struct MemoryWrite {
    std::string title;
    std::string content;
    std::vector<std::string> tags;
    std::optional<std::uint64_t> ttl_hours;
    std::optional<std::map<std::string, std::string>> custom_meta;
    std::optional<std::string> superseded_by;
    std::optional<base::UtcDateTime> valid_from;
    std::optional<base::UtcDateTime> valid_until;
    std::optional<base::UtcDateTime> verified_on;
    std::optional<MemoryKind> kind;
};

// The API client on whose behalf a memory is written.
struct MemoryWriter {
    std::string client_id;
    std::string client_name;
};

struct MemoryPageEntry {
    PageMeta meta;
    std::string path;
    std::string preview;
};

// Every readable page file under `ai/memory` (regular files, no link out of the vault), in
// walk order, kept when its front-matter folder equals `folder` (when given).
std::vector<MemoryPageEntry> list_memory_page_files(const std::filesystem::path& vault,
                                                    const std::optional<std::string>& folder);
// Newest updated_at first (stable); only pages holding `tag` exactly when given.
PageResult<std::vector<MemoryPageEntry>> list_namespace_memories(const std::filesystem::path& vault,
                                                                 std::string_view ns,
                                                                 const std::optional<std::string>& tag);
// Real folders directly under `ai/memory`, in byte order.
PageResult<std::vector<std::string>> list_memory_namespaces(const std::filesystem::path& vault);
PageResult<std::optional<MemoryPageEntry>> find_memory_by_title(const std::filesystem::path& vault, std::string_view ns,
                                                                std::string_view title);
// Not found: "page not found: Memory '{title}' not found in namespace '{ns}'".
PageResult<Page> load_memory_by_title(const std::filesystem::path& vault, std::string_view ns, std::string_view title);

// Creates or updates the memory named by `w.title`; the result carries the plaintext body.
PageResult<Page> write_memory_page(const std::filesystem::path& vault, std::string_view ns, const MemoryWrite& w,
                                   std::span<const std::uint8_t> key, const std::optional<MemoryWriter>& writer,
                                   const base::Clock& clock = base::system_clock());
// The memory fields applied to the page at `path`, stored with `stored_body`.
PageResult<Page> rewrite_memory_page(const std::filesystem::path& vault, std::string_view path,
                                     std::string_view stored_body, std::string_view ns, const MemoryWrite& w,
                                     const std::optional<MemoryWriter>& writer,
                                     const base::Clock& clock = base::system_clock());
// Refuses, before anything is written, a write whose front matter the page reader would not
// take back (it has a size limit): the reader's error.
PageResult<void> check_memory_write_readable(const std::filesystem::path& vault, std::string_view ns,
                                             const MemoryWrite& w, const std::optional<MemoryWriter>& writer);
void stamp_memory_writer(PageMeta& meta, const std::optional<MemoryWriter>& writer);

// Appends `text` on a new line (creating the memory when missing); see the route.
PageResult<Page> append_to_memory_page(const std::filesystem::path& vault, std::span<const std::uint8_t> key,
                                       std::string_view ns, std::string_view title, std::string_view text,
                                       const std::optional<MemoryWriter>& writer,
                                       const base::Clock& clock = base::system_clock());
// A new stored body under the page's front matter, writer stamped, updated_at now.
PageResult<Page> replace_memory_body(const std::filesystem::path& vault, std::string_view path,
                                     std::string_view new_body, const std::optional<MemoryWriter>& writer,
                                     const base::Clock& clock = base::system_clock());
// verified_on and updated_at set to now; nothing else changes.
PageResult<Page> mark_memory_verified(const std::filesystem::path& vault, std::string_view path,
                                      const base::Clock& clock = base::system_clock());

// The secret-block operations as memory uses them: a text without a block is left byte for
// byte, and a final line feed survives the line rewrite.
PageResult<std::string> seal_secret_blocks(std::string_view text, std::span<const std::uint8_t> key);
std::string open_secret_blocks(std::string_view text, std::span<const std::uint8_t> key);
std::string redact_memory_blocks(std::string_view text);

// Lines that are whole unreviewed-memory tags are dropped.
std::string strip_unreviewed_markers(std::string_view text);
// Any unreviewed-memory tag left in the text, anywhere and in any case, loses its "<" to "&lt;".
std::string neutralise_unreviewed_tags(std::string_view text);

// superseded_by, or valid_until strictly before `now`.
bool is_memory_stale(const PageMeta& meta, const base::UtcDateTime& now);
// reviewed when set; otherwise reviewed exactly when no API client wrote it.
bool is_memory_reviewed(const PageMeta& meta);

// Held around a lookup and the write it decides, so two writes of one title in this process
// never make two pages.
std::unique_lock<std::mutex> lock_memory_writes();

}  // namespace nuvrel::memory
