/*
 * Holds the parts that the import formats share: format names, the size-limited file read, the
 * extension check, the choice of parser and the JSON text of the parsed items. parse_import_file
 * reads CSV and JSON through read_import_text and hands the text to the parser of the format. It
 * does not call check_import_extension, so a caller that wants that check makes it first. Failures
 * carry a kind, Io or Parse, which decides the prefix that command_text puts before the message.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/expected.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "pages/vault_files.hpp"
#include "transfer/import.hpp"

namespace nuvrel::transfer {
namespace {

// The position of a name is the value of its enumerator: format_name indexes with it and
// parse_import_format casts the index back. A new format must take the same place in both lists.
constexpr std::array<std::string_view, 7> kFormatNames = {"LastPass",   "OnePassword", "RoboForm",  "KeePass",
                                                          "GenericCsv", "Markdown",    "NuvrelJson"};

std::string errno_text(int e) {
    return std::strerror(e);
}

// Owns one descriptor and closes it on every return path. Copying is deleted, since two owners
// would close the same number twice. A failed open is held as a negative number, which the
// destructor leaves alone.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Asks the open descriptor and not the path, so the size belongs to the file that will be read
// even if the path is replaced meanwhile.
ImportResult<std::uint64_t> fd_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(ImportError::io(errno_text(errno)));
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::string_view format_name(ImportFormat f) noexcept {
    return kFormatNames[static_cast<std::size_t>(f)];
}

std::optional<ImportFormat> parse_import_format(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kFormatNames.size(); ++i)
        if (kFormatNames[i] == name) return static_cast<ImportFormat>(i);
    return std::nullopt;
}

std::string ImportError::command_text() const {
    return (kind == Kind::Io ? "Failed to read file: " : "Parse error: ") + message;
}

// An MB here is 1,048,576 bytes, so 78,643,200 bytes print as 75.0. The 50 in the text is fixed
// and has to change together with kMaxImportFileBytes.
std::string too_large_text(std::string_view kind, std::uint64_t size) {
    return fmt::format("{} file too large ({:.1f} MB). Maximum is 50 MB.", kind,
                       static_cast<double>(size) / 1'048'576.0);
}

ImportResult<void> check_import_file_size(const std::string& path, std::string_view kind) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(ImportError::io(errno_text(errno)));
    auto size = fd_size(fd.get());
    NUVREL_CHECK(size);
    // Too large is a Parse error, as in read_import_text, so both report it under the same prefix.
    if (*size > kMaxImportFileBytes) return std::unexpected(ImportError::parse(too_large_text(kind, *size)));
    return {};
}

std::expected<std::string, TextReadFailure> read_limited_text(const std::string& path, std::uint64_t limit) {
    using K = TextReadFailure::Kind;
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(TextReadFailure{K::Open, errno_text(errno)});
    auto size = fd_size(fd.get());
    if (!size) return std::unexpected(TextReadFailure{K::Open, size.error().message});
    if (*size > limit) return std::unexpected(TextReadFailure{K::TooLarge, {}, *size});
    std::string text;
    // The spare byte leaves room for the read that returns 0. A 10-byte file fills 10 of 11 bytes,
    // and the next read finds the end without the buffer growing.
    text.resize(static_cast<std::size_t>(*size) + 1);
    std::size_t got = 0;
    for (;;) {
        // A full buffer is handled before the read, because a read of zero bytes would return 0
        // and look like the end of the file. With a limit of 100 and a reported size of 0, the
        // buffer grows from 1 to 101 bytes; once 101 are read the loop stops, and the check after
        // it refuses the file.
        if (got == text.size()) {
            if (text.size() > limit) break;
            text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(text.size() * 2 + 4096, limit + 1)));
        }
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(TextReadFailure{K::Read, errno_text(errno)});
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) return std::unexpected(TextReadFailure{K::TooLarge, {}, got});
    // Drops the spare byte, and more if the file shrank after it was sized, so that no zero bytes
    // from resize reach the UTF-8 check or the parser.
    text.resize(got);
    if (auto bad = base::utf8::utf8_error(text))
        return std::unexpected(TextReadFailure{K::NotUtf8, "stream did not contain valid UTF-8: " + *bad});
    return text;
}

ImportResult<std::string> read_import_text(const std::string& path, std::string_view kind) {
    auto text = read_limited_text(path, kMaxImportFileBytes);
    if (text) return std::move(*text);
    if (text.error().kind == TextReadFailure::Kind::TooLarge)
        return std::unexpected(ImportError::parse(too_large_text(kind, text.error().size)));
    return std::unexpected(ImportError::io(std::move(text.error().message)));
}

std::string normalize_import_folder(std::string_view text) {
    std::string s(text);
    for (char& c : s)
        if (c == '\\') c = '/';
    const std::size_t first = s.find_first_not_of('/');
    // An empty text or one of slashes alone has no name to keep. Otherwise "\Work\Mail\" becomes
    // "/Work/Mail/", and the 9 characters from 1 to 9, "Work/Mail", go to slug_form as one piece.
    if (first == std::string::npos) return "imported";
    const std::size_t last = s.find_last_not_of('/');
    return pages::slug_form(std::string_view(s).substr(first, last - first + 1));
}

std::optional<std::string> check_import_extension(const std::string& path, ImportFormat f) {
    std::string_view name = path;
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string ext;
    // Only the last dot of the file name counts, in any letter case: "a.b.CSV" gives "csv". A
    // leading dot starts no extension, so a file named ".csv" is refused.
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0)
        ext = base::utf8::to_lower(name.substr(dot + 1));
    bool ok = false;
    switch (f) {
        case ImportFormat::KeePass:
            ok = ext == "xml";
            break;
        case ImportFormat::Markdown:
            ok = ext == "md" || ext == "markdown";
            break;
        case ImportFormat::NuvrelJson:
            ok = ext == "json";
            break;
        // The named CSV formats and the generic one end here, and so would a new format without a
        // case of its own.
        default:
            ok = ext == "csv";
            break;
    }
    if (!ok) return fmt::format("unexpected file extension '.{}' for {} import", ext, format_name(f));
    struct stat st {};
    // stat follows links, so a link to a regular file passes. A folder, or any failure of stat,
    // gets the same text.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "file not found";
    return std::nullopt;
}

ImportResult<Items> parse_import_file(const std::string& path, ImportFormat f,
                                      const std::optional<std::vector<CsvColumnMapping>>& maps) {
    switch (f) {
        case ImportFormat::Markdown:
            // Markdown gives no items: the file is not opened, and the result is an empty list,
            // not an error.
            return Items{};
        case ImportFormat::KeePass:
            return parse_keepass_xml(path);
        case ImportFormat::NuvrelJson: {
            auto text = read_import_text(path, "JSON");
            if (!text) {
                // A file that is too large already is a Parse error and passes unchanged. The
                // other read failures are turned from Io into Parse, so the user sees "Parse
                // error: failed to read JSON: ..." for them.
                if (text.error().kind == ImportError::Kind::Parse) return std::unexpected(text.error());
                return std::unexpected(ImportError::parse("failed to read JSON: " + text.error().message));
            }
            return parse_nuvrel_json_text(*text);
        }
        case ImportFormat::GenericCsv: {
            auto text = read_import_text(path, "CSV");
            NUVREL_CHECK(text);
            return parse_generic_csv(*text, maps);
        }
        // LastPass, OnePassword and RoboForm share this branch; f tells the parser which of them
        // it has. The column mapping is not used for them.
        default: {
            auto text = read_import_text(path, "CSV");
            NUVREL_CHECK(text);
            return parse_named_csv(f, *text);
        }
    }
}

std::string items_json_text(const Items& items) {
    // Written piece by piece: no tree of every value of the file beside the text.
    namespace json = base::json;
    std::string out = "[";
    for (const auto& it : items) {
        // The opening bracket alone has length 1, so a comma precedes each item but the first. No
        // items give "[]".
        if (out.size() > 1) out += ',';
        out += "{\"title\":";
        json::append_json_string(out, it.title);
        out += ",\"folder\":";
        json::append_json_string(out, it.folder);
        out += ",\"fields\":[";
        for (std::size_t i = 0; i < it.fields.size(); ++i) {
            out += i == 0 ? "{\"key\":" : ",{\"key\":";
            json::append_json_string(out, it.fields[i].key);
            out += ",\"value\":";
            json::append_json_string(out, it.fields[i].value);
            out += '}';
        }
        out += "],\"notes\":";
        json::append_json_string(out, it.notes);
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace nuvrel::transfer
