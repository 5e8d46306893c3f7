#pragma once
// Reading other password managers' exports (and our own secrets JSON) into import items.
// Nothing here touches the vault.
//
// The CSV reader takes one record at a time, cells capped per row and per file; then the named
// CSV formats, the generic CSV with column roles, the KeePass XML walk (pugixml, escapes resolved
// by us, shape limits counted before the tree by a scan that reads the document type's internal
// subset as the parser does) and our secrets JSON. Every import file is read once through
// read_import_text (one descriptor, fstat, at most the limit + 1 bytes). Folders take the page
// slug form (pages::slug_form).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::transfer {

enum class ImportFormat : std::uint8_t { LastPass, OnePassword, RoboForm, KeePass, GenericCsv, Markdown, NuvrelJson };

// The exact, case-sensitive names the commands take.
std::string_view format_name(ImportFormat f) noexcept;
std::optional<ImportFormat> parse_import_format(std::string_view name) noexcept;

struct ImportField {
    std::string key;
    std::string value;
    bool operator==(const ImportField&) const = default;
};

struct ImportItem {
    std::string title;
    std::string folder;
    std::vector<ImportField> fields;
    std::string notes;
    bool operator==(const ImportItem&) const = default;
};

struct ImportError {
    enum class Kind : std::uint8_t { Io, Parse };
    Kind kind;
    std::string message;
    static ImportError io(std::string m) { return {Kind::Io, std::move(m)}; }
    static ImportError parse(std::string m) { return {Kind::Parse, std::move(m)}; }
    // "Failed to read file: ..." or "Parse error: ...", as the commands report it.
    std::string command_text() const;
};

template <class T>
using ImportResult = std::expected<T, ImportError>;
using Items = std::vector<ImportItem>;

inline constexpr std::uint64_t kMaxImportFileBytes = 52'428'800;
inline constexpr std::size_t kMaxXmlDepth = 256;
inline constexpr std::size_t kMaxXmlElements = 4'000'000;
inline constexpr std::size_t kMaxJsonDepth = 64;
// Exports are tens of columns wide and a large vault some tens of thousands of rows; a cell read
// costs tens of times the one comma it may take in the file, so bare commas are stopped early.
inline constexpr std::size_t kMaxCsvRowCells = 1'000;
inline constexpr std::size_t kMaxCsvCells = 1'000'000;

// "{kind} file too large ({:.1} MB). Maximum is 50 MB."
std::string too_large_text(std::string_view kind, std::uint64_t size);
ImportResult<void> check_import_file_size(const std::string& path, std::string_view kind);
// A file read once through one descriptor: sized with fstat, at most `limit` + 1 bytes read, so a
// file that grows meanwhile is refused too; then checked as UTF-8.
struct TextReadFailure {
    enum class Kind : std::uint8_t { Open, TooLarge, Read, NotUtf8 };
    Kind kind;
    std::string message;     // the system's text; empty for TooLarge
    std::uint64_t size = 0;  // TooLarge: the size seen
};
std::expected<std::string, TextReadFailure> read_limited_text(const std::string& path, std::uint64_t limit);
// Opens the file once, sizes it on that descriptor and reads at most the limit and one byte,
// so a file that grows after the check is refused too. Not UTF-8 is an Io failure.
ImportResult<std::string> read_import_text(const std::string& path, std::string_view kind);

// One folder name from a folder path of any depth: the page slug form without its length cut.
std::string normalize_import_folder(std::string_view text);

// Refusal text, or nothing: extension by format, then a regular file at the path.
std::optional<std::string> check_import_extension(const std::string& path, ImportFormat f);

// --- CSV ---------------------------------------------------------------------------------

// Records one at a time: comma, double quotes, LF/CR/CRLF, a leading byte-order mark skipped.
// A row of more than kMaxCsvRowCells cells, or more than kMaxCsvCells in all, is refused as it
// is read.
class CsvReader {
public:
    explicit CsvReader(std::string_view text) noexcept;
    // False at the end of the text; the error is the reader's own text.
    std::expected<bool, std::string> next(std::vector<std::string>& row);

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t cells_ = 0;
};

enum class ColumnRoleKind : std::uint8_t { Title, Username, Password, Email, Url, Totp, Notes, Folder, Skip, Custom };
struct ColumnRole {
    ColumnRoleKind kind = ColumnRoleKind::Skip;
    std::string label;  // Custom only
    bool operator==(const ColumnRole&) const = default;
};
std::string_view role_name(ColumnRoleKind k) noexcept;

struct CsvColumnMapping {
    std::string header;
    std::string role;
};

ColumnRole classify_csv_header(std::string_view header);

struct DetectedColumn {
    std::string header;  // trimmed
    ColumnRole role;
};
ImportResult<std::vector<DetectedColumn>> detect_columns_text(std::string_view text);

ImportResult<Items> parse_generic_csv(std::string_view text, const std::optional<std::vector<CsvColumnMapping>>& maps);
// LastPass, OnePassword and RoboForm.
ImportResult<Items> parse_named_csv(ImportFormat f, std::string_view text);

// --- KeePass XML and own JSON ---------------------------------------------------------------

// The elements the XML parser would build from the text and their deepest nesting, counted from
// the bytes alone; the count stops once either passes its cap.
struct XmlShape {
    std::size_t elements = 0;
    std::size_t depth = 0;
};
XmlShape scan_xml_shape(std::string_view text, std::size_t max_elements, std::size_t max_depth);

ImportResult<Items> parse_keepass_xml_text(std::string_view text);
ImportResult<Items> parse_keepass_xml(const std::string& path);
ImportResult<Items> parse_nuvrel_json_text(std::string_view text);

ImportResult<Items> parse_import_file(const std::string& path, ImportFormat f,
                                      const std::optional<std::vector<CsvColumnMapping>>& maps);

// The reply of the preview: [{"title","folder","fields":[{"key","value"}],"notes"}].
std::string items_json_text(const Items& items);

}  // namespace nuvrel::transfer
