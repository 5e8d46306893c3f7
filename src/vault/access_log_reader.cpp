/*
 * Reads the monthly access log files back into entries, newest first. Months come newest first
 * from the listing, and the lines of each file are reversed after reading, so cutting the joined
 * list at the limit keeps the latest lines. Lines that do not parse are left out without an error,
 * while a file that cannot be opened fails the whole read unless it is simply gone.
 */
#include "vault/access_log_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/utf8.hpp"

namespace nuvrel::vault {
namespace {

namespace json = base::json;

// A text that is no RFC 3339 time becomes a JSON error tied to this value, so the line fails like
// one with a wrong type.
std::expected<base::UtcDateTime, json::JsonError> read_time(const json::Value& v) {
    auto text = json::read_as<std::string>(v);
    NUVREL_CHECK(text);
    auto t = base::UtcDateTime::parse_rfc3339(*text);
    if (!t) return std::unexpected(json::custom_error(v, t.error()));
    return *t;
}

std::expected<std::optional<ClientScope>, json::JsonError> read_scope(const json::Value& v) {
    if (v.is_null()) return std::optional<ClientScope>{};
    auto i = json::read_variant(v, {"Notes", "Secrets"});
    // The position in the list decides the scope, so the order of the names must match the test
    // below.
    NUVREL_CHECK(i);
    return *i == 0 ? ClientScope::Notes : ClientScope::Secrets;
}

// The names must match the keys that access_entry_json writes; a required key under another name
// would make the lines fail to parse and vanish from the result.
constexpr json::Record kAccessEntry{
    "struct AccessEntry",
    json::kObjectOnly,
    json::field("ts", &AccessEntry::ts, json::Presence::Required, json::reading(read_time)),
    json::field("client_id", &AccessEntry::client_id),
    json::field("client_name", &AccessEntry::client_name),
    json::field("scope", &AccessEntry::scope, json::Presence::Optional, json::reading(read_scope)),
    json::field("action", &AccessEntry::action),
    json::field("method", &AccessEntry::method),
    json::field("target", &AccessEntry::target),
    json::field("status", &AccessEntry::status),
    json::field("duration_ms", &AccessEntry::duration_ms),
};

// The size of the reads through which a month file is taken in.
constexpr std::size_t kReadBuffer = 8192;

}  // namespace

std::optional<AccessEntry> parse_access_line(std::string_view line) {
    auto r = json::read_text(line, kAccessEntry.reader());
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::expected<std::vector<AccessEntry>, base::IoError> read_access_log_file(const std::filesystem::path& vault_dir,
                                                                            std::string_view month,
                                                                            const std::optional<std::string>& client) {
    const auto path = access_log_file_path(vault_dir, month);
    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before the file type
    // can be checked. O_NOFOLLOW makes the open fail when the last part of the path is a symbolic
    // link, and that is returned as an error.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        // Pruned between listing and opening: an empty month.
        if (errno == ENOENT) return std::vector<AccessEntry>{};
        return std::unexpected(base::IoError::from_errno(errno));
    }
    base::FileHandle file(fd);
    // Only a file holds lines; a FIFO put there would be waited on for ever.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(base::IoError::from_errno(errno));
    // Answered as an empty month rather than an error, so the other months can still be read.
    if (!S_ISREG(st.st_mode)) return std::vector<AccessEntry>{};
    std::vector<AccessEntry> out;
    // False once a line is not UTF-8: what follows it is not read.
    auto take = [&](std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!base::utf8::is_valid(line)) return false;
        auto e = parse_access_line(line);
        // A line that does not parse, or belongs to another client than the one asked for, is
        // passed over and reading goes on.
        if (e && (!client || e->client_id == *client)) out.push_back(std::move(*e));
        return true;
    };
    // Carries the start of a line over to the next read: chunks "ab\ncd" and "ef\n" give the lines
    // "ab" and "cdef".
    std::string pending;
    char buf[kReadBuffer];
    bool going = true;
    while (going) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal interrupted the read before it took any data, so it is tried again and not
        // treated as the end.
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the file like its end does; what was read stays.
        if (n <= 0) {
            // The last line may lack its line feed. Nothing follows it, so the answer of the call
            // is not needed.
            if (!pending.empty()) take(pending);
            break;
        }
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; going && (nl = chunk.find('\n')) != std::string_view::npos;) {
            pending.append(chunk.substr(0, nl));
            going = take(pending);
            pending.clear();
            chunk.remove_prefix(nl + 1);
        }
        if (going) pending.append(chunk);
    }
    // The file is taken as appended to, with its newest line last.
    std::ranges::reverse(out);
    return out;
}

std::expected<std::vector<AccessEntry>, base::IoError> read_access_log_entries(
    const std::filesystem::path& vault_dir, std::size_t limit, const std::optional<std::string>& client) {
    auto months = list_access_log_files(vault_dir);
    NUVREL_CHECK(months);
    std::vector<AccessEntry> out;
    for (const auto& month : *months) {
        auto entries = read_access_log_file(vault_dir, month, client);
        NUVREL_CHECK(entries);
        out.insert(out.end(), std::make_move_iterator(entries->begin()), std::make_move_iterator(entries->end()));
        // Tested after a whole month, so the list can overshoot: with a limit of 50 and months of
        // 30 and 40 entries it reaches 70, and the cut below keeps the 30 newest and 20 of the
        // month before. Older months are then not opened.
        if (out.size() >= limit) break;
    }
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::string access_entries_json(const std::vector<AccessEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The comma goes before each entry but the first, so an empty list gives "[]".
        if (i) out.push_back(',');
        out += access_entry_json(entries[i]);
    }
    out.push_back(']');
    return out;
}

}  // namespace nuvrel::vault
