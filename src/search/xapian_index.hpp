#pragma once
// Inside the search module only: the engine handle and the schema's term prefixes.
#include <xapian.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "search/engine.hpp"
#include "search/index_watch.hpp"
#include "search/query_parser.hpp"
#include "search/record_file.hpp"

namespace nuvrel::search {

struct SearchIndex::Impl {
    std::filesystem::path folder;
    Xapian::Database reader;
    // Set before the reader opens, so that no commit of another process goes unseen.
    IndexChangeWatch commits;
    RecordFileCache records;
    // The folder the reader opened. A rebuild puts another folder in its place, whose database a
    // reopen may not tell from the old one (their revisions can be the same): a new reader then.
    std::uint64_t folder_dev = 0;
    std::uint64_t folder_ino = 0;
};

// One term prefix per field, in schema order.
inline constexpr std::array<std::string_view, 8> kFieldPrefixes = {"Q", "XT", "XC", "XK", "XL", "XF", "XP", "XH"};

inline std::string_view field_prefix(Field f) {
    return kFieldPrefixes[static_cast<std::size_t>(f)];
}

// The term of a whole raw value; values too long for the engine's term limit are cut and
// tagged with a hash of the whole value so that they still match exactly.
std::string raw_term(Field f, std::string_view value);

// A word term of an analysed field.
inline std::string word_term(Field f, std::string_view word) {
    std::string t(field_prefix(f));
    t += word;
    return t;
}

// The value slot of a document's stored record: the values of all its fields, body included. The
// document data holds the same record with the body left empty.
inline constexpr Xapian::valueno kRecordValueSlot = 0;
// The value slot of the page file's stamp the document was read from (absent: unknown).
inline constexpr Xapian::valueno kStampValueSlot = 1;

// The stored values of a record, in schema order (missing ones empty).
std::array<std::string, 8> decode_stored_fields(const std::string& data);
// The same as views into `data`, without a copy.
std::array<std::string_view, 8> stored_field_views(std::string_view data);

// Opens the reader and its watch on the folder as it is now.
void open_reader(SearchIndex::Impl& impl);
// Brings the reader to the latest commit, opened anew when the folder was replaced; a failure is
// the engine's message.
void reload_reader(SearchIndex::Impl& impl);

}  // namespace nuvrel::search
