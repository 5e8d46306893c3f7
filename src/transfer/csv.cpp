/*
 * Turns CSV text into import items. CsvReader cuts the text into records, one for each call of
 * next, and keeps its position, line number and cell count between calls. Both parsers read the
 * first record as the header and make at most one item from each record after it.
 * parse_generic_csv gives the columns roles, from the caller's mapping or from the header words,
 * while parse_named_csv looks up the fixed column names of one known export. A reader error ends
 * the whole parse, so the caller gets no partial list.
 */
#include <fmt/format.h>

#include <array>

#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "transfer/import.hpp"

namespace nuvrel::transfer {
namespace {

// Unused places in `words` are empty views, so a search has to pass over them or an empty header
// would match.
struct RoleWords {
    ColumnRoleKind kind;
    std::string_view name;
    std::array<std::string_view, 6> words;
};

// Rows stand in the order of the ColumnRoleKind values, since role_name indexes the table by them.
// Words are lower case because the header is lowered before it is compared.
constexpr std::array<RoleWords, 10> kRoles = {{
    {ColumnRoleKind::Title, "title", {"name", "title", "entry", "account"}},
    {ColumnRoleKind::Username, "username", {"user", "login", "username"}},
    {ColumnRoleKind::Password, "password", {"pass", "pwd", "password"}},
    {ColumnRoleKind::Email, "email", {"email", "e-mail"}},
    {ColumnRoleKind::Url, "url", {"url", "site", "website"}},
    {ColumnRoleKind::Totp, "otp", {"otp", "2fa", "totp", "otpauth"}},
    {ColumnRoleKind::Notes, "notes", {"note", "notes", "extra", "comment", "comments", "description"}},
    {ColumnRoleKind::Folder, "folder", {"type", "group", "folder", "grouping", "category"}},
    {ColumnRoleKind::Skip, "skip", {}},
    {ColumnRoleKind::Custom, "field", {}},
}};

// Kinds that parse_generic_csv handles in cases of their own give an empty key here; its default
// branch asks only for the five named ones.
std::string_view field_key(ColumnRoleKind k) {
    switch (k) {
        case ColumnRoleKind::Username:
            return "Username";
        case ColumnRoleKind::Password:
            return "Password";
        case ColumnRoleKind::Email:
            return "Email";
        case ColumnRoleKind::Url:
            return "URL";
        case ColumnRoleKind::Totp:
            return "OTP";
        default:
            return {};
    }
}

bool is_line_end(char c) {
    return c == '\n' || c == '\r';
}

}  // namespace

std::string_view role_name(ColumnRoleKind k) noexcept {
    return kRoles[static_cast<std::size_t>(k)].name;
}

CsvReader::CsvReader(std::string_view text) noexcept : text_(text) {
    // A UTF-8 byte order mark left in place would become part of the first header name, which
    // would then match no word or column name.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

// True with a record in `row`, false once the text is used up. A final line break adds no record:
// after "a,b\n" the position is already at the end.
std::expected<bool, std::string> CsvReader::next(std::vector<std::string>& row) {
    row.clear();
    const std::size_t n = text_.size();
    if (pos_ >= n) return false;
    const char* d = text_.data();
    // A blank line is a record without cells, as other readers give it.
    if (is_line_end(d[pos_])) {
        pos_ += (d[pos_] == '\r' && pos_ + 1 < n && d[pos_ + 1] == '\n') ? 2 : 1;
        ++line_;
        return true;
    }
    // Kept apart from line_, which moves on while a quoted cell runs over several lines.
    const std::size_t row_line = line_;
    for (;;) {
        if (row.size() == kMaxCsvRowCells)
            return std::unexpected(fmt::format("CSV row at line {} has more than {} cells", row_line, kMaxCsvRowCells));
        // This count runs over the whole file, while the check above it starts afresh with each
        // record.
        if (++cells_ > kMaxCsvCells)
            return std::unexpected(fmt::format("CSV file has more than {} cells", kMaxCsvCells));
        // The cell is added before its text is looked at, so empty cells keep their place: "a,,b"
        // gives three cells and "a," gives two.
        std::string& cell = row.emplace_back();
        if (pos_ < n && d[pos_] == '"') {
            const std::size_t start_line = line_;
            ++pos_;
            for (;;) {
                std::size_t run = pos_;
                while (run < n && d[run] != '"') {
                    if (d[run] == '\n') ++line_;
                    ++run;
                }
                cell.append(d + pos_, run - pos_);
                if (run >= n) return std::unexpected(fmt::format("unterminated quoted cell from line {}", start_line));
                pos_ = run + 1;
                // A doubled quote stands for one quote and the cell goes on: "x""y" in quotes
                // yields x, then the quote, then y. A single quote ends the quoted part.
                if (pos_ < n && d[pos_] == '"') {
                    cell.push_back('"');
                    ++pos_;
                    continue;
                }
                break;
            }
        }
        // Unquoted text, or what follows a closing quote, up to the separator or line end.
        std::size_t run = pos_;
        while (run < n && d[run] != ',' && !is_line_end(d[run])) ++run;
        // Appends rather than assigns, so text after a closing quote joins the cell: "ab"cd
        // becomes abcd.
        cell.append(d + pos_, run - pos_);
        pos_ = run;
        if (pos_ >= n) return true;
        if (d[pos_] == ',') {
            ++pos_;
            continue;
        }
        pos_ += (d[pos_] == '\r' && pos_ + 1 < n && d[pos_ + 1] == '\n') ? 2 : 1;
        ++line_;
        return true;
    }
}

// The whole header must equal a word, not just contain it: " E-Mail " becomes Email, but "user
// name" stays Custom, labelled with its trimmed text in its own case. Skip has no words, so it can
// come only from a mapping.
ColumnRole classify_csv_header(std::string_view header) {
    const std::string_view trimmed = base::utf8::trim(header);
    const std::string lower = base::utf8::to_lower(trimmed);
    for (const auto& r : kRoles)
        for (std::string_view w : r.words)
            if (!w.empty() && w == lower) return {r.kind, {}};
    return {ColumnRoleKind::Custom, std::string(trimmed)};
}

// Empty text is no error: the header stays empty and so does the list.
ImportResult<std::vector<DetectedColumn>> detect_columns_text(std::string_view text) {
    CsvReader reader(text);
    std::vector<std::string> header;
    auto got = reader.next(header);
    NUVREL_CHECK_MAP(got, ImportError::parse);
    std::vector<DetectedColumn> out;
    for (const auto& h : header) out.push_back({std::string(base::utf8::trim(h)), classify_csv_header(h)});
    return out;
}

ImportResult<Items> parse_generic_csv(std::string_view text, const std::optional<std::vector<CsvColumnMapping>>& maps) {
    CsvReader reader(text);
    std::vector<std::string> header;
    auto got = reader.next(header);
    NUVREL_CHECK_MAP(got, ImportError::parse);
    std::vector<ColumnRole> roles;
    roles.reserve(header.size());
    for (std::size_t i = 0; i < header.size(); ++i) {
        // Mappings go by position, not by header text; columns past the end of the list are
        // classified from their header.
        if (maps && i < maps->size()) {
            const auto& m = (*maps)[i];
            // An unknown role name leaves the column Custom under the mapped header. The loop
            // leaves out the Custom row, so "field" keeps that label too.
            ColumnRole role{ColumnRoleKind::Custom, m.header};
            for (const auto& r : kRoles)
                if (r.kind != ColumnRoleKind::Custom && r.name == m.role) role = {r.kind, {}};
            roles.push_back(std::move(role));
        } else {
            roles.push_back(classify_csv_header(header[i]));
        }
    }
    Items items;
    std::vector<std::string> row;
    // Each custom field holds its own copy of its column's name, so a long header over many rows
    // could weigh far more than the file.
    std::size_t name_bytes = 0;
    for (;;) {
        got = reader.next(row);
        NUVREL_CHECK_MAP(got, ImportError::parse);
        if (!*got) break;
        // These point into `row`, which the next read clears, so the item copies them before the
        // loop turns.
        const std::string* title = nullptr;
        const std::string* notes = nullptr;
        const std::string* folder = nullptr;
        ImportItem item;
        // Cells beyond the header have no role and are dropped; a short row just lacks its last
        // columns.
        for (std::size_t i = 0; i < row.size() && i < roles.size(); ++i) {
            std::string& cell = row[i];
            // Empty cells are passed over first, so the first filled title, notes or folder column
            // wins.
            if (cell.empty()) continue;
            const ColumnRole& role = roles[i];
            switch (role.kind) {
                case ColumnRoleKind::Title:
                    if (!title) title = &cell;
                    break;
                case ColumnRoleKind::Notes:
                    if (!notes) notes = &cell;
                    break;
                case ColumnRoleKind::Folder:
                    if (!folder) folder = &cell;
                    break;
                case ColumnRoleKind::Skip:
                    break;
                case ColumnRoleKind::Custom:
                    // Counted for each filled cell: a 1,000-byte name over 5,000 rows adds
                    // 5,000,000 bytes.
                    name_bytes += role.label.size();
                    if (name_bytes > kMaxImportFileBytes)
                        return std::unexpected(ImportError::parse(
                            fmt::format("CSV column names repeated over the rows come to more than {} MB",
                                        kMaxImportFileBytes >> 20)));
                    item.fields.push_back({role.label, cell});
                    break;
                default:
                    item.fields.push_back({std::string(field_key(role.kind)), cell});
                    break;
            }
        }
        // A title or folder alone makes no item; blank lines fall out here too.
        if (item.fields.empty() && !notes) continue;
        item.title = title ? *title : "Untitled";
        item.folder = normalize_import_folder(folder ? std::string_view(*folder) : std::string_view("imported"));
        if (notes) item.notes = *notes;
        items.push_back(std::move(item));
    }
    return items;
}

namespace {

// Column of each wanted header; the later of two equal headers wins.
struct NamedLayout {
    // An empty name means the layout has no such column.
    std::string_view title, folder, notes;
    std::array<std::pair<std::string_view, std::string_view>, 4> fields;  // header, key
    bool title_absent_untitled_only;                                      // an empty cell keeps the empty title
};

constexpr NamedLayout kLastPass{
    "name",
    "grouping",
    "extra",
    {{{"url", "URL"}, {"username", "Username"}, {"password", "Password"}, {"totp", "TOTP"}}},
    false};
constexpr NamedLayout kOnePassword{
    "Title", {}, "Notes", {{{"URL", "URL"}, {"Username", "Username"}, {"Password", "Password"}, {}}}, true};
constexpr NamedLayout kRoboForm{
    "Name", "Folder", "Note", {{{"Url", "URL"}, {"Login", "Login"}, {"Pwd", "Password"}, {}}}, true};

constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

// Names must match exactly, case included. Without the empty-name test, an unused slot would match
// a column whose header is blank.
std::size_t column_of(const std::vector<std::string>& header, std::string_view name) {
    if (name.empty()) return kAbsent;
    std::size_t found = kAbsent;
    for (std::size_t i = 0; i < header.size(); ++i)
        if (header[i] == name) found = i;
    return found;
}

}  // namespace

// Any format other than LastPass and OnePassword is read with the RoboForm layout.
ImportResult<Items> parse_named_csv(ImportFormat f, std::string_view text) {
    const NamedLayout& L = f == ImportFormat::LastPass      ? kLastPass
                           : f == ImportFormat::OnePassword ? kOnePassword
                                                            : kRoboForm;
    CsvReader reader(text);
    std::vector<std::string> header;
    auto got = reader.next(header);
    NUVREL_CHECK_MAP(got, ImportError::parse);
    const std::size_t c_title = column_of(header, L.title);
    const std::size_t c_folder = column_of(header, L.folder);
    const std::size_t c_notes = column_of(header, L.notes);
    std::array<std::size_t, 4> c_fields{};
    for (std::size_t k = 0; k < 4; ++k) c_fields[k] = column_of(header, L.fields[k].first);
    const bool lastpass = f == ImportFormat::LastPass;

    Items items;
    std::vector<std::string> row;
    // Only cells the row reaches within the header count.
    const auto cell = [&row, &header](std::size_t c) -> const std::string* {
        return c != kAbsent && c < row.size() && c < header.size() ? &row[c] : nullptr;
    };
    for (;;) {
        got = reader.next(row);
        NUVREL_CHECK_MAP(got, ImportError::parse);
        if (!*got) break;
        ImportItem item;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::string* v = cell(c_fields[k]);
            if (!v || v->empty()) continue;
            // Slot 0 of the LastPass layout is the URL. This placeholder value is not kept as a
            // field, so such a row needs another field or notes to become an item.
            if (lastpass && k == 0 && *v == "http://sn") continue;
            item.fields.push_back({std::string(L.fields[k].second), *v});
        }
        if (const auto* n = cell(c_notes)) item.notes = *n;
        if (item.fields.empty() && item.notes.empty()) continue;
        const std::string* t = cell(c_title);
        // A null cell means the column is missing or the row too short, which gives "Untitled" in
        // all three layouts; an empty cell does so only for LastPass.
        if (!t)
            item.title = "Untitled";
        else if (t->empty() && !L.title_absent_untitled_only)
            item.title = "Untitled";
        else
            item.title = *t;
        if (f == ImportFormat::OnePassword) {
            item.folder = "imported";
        } else {
            const std::string* fo = cell(c_folder);
            // Only a missing cell falls back to "imported"; an empty one is passed to
            // normalize_import_folder as it is, unlike in parse_generic_csv, where empty cells
            // count as missing.
            item.folder = normalize_import_folder(fo ? std::string_view(*fo) : std::string_view("imported"));
        }
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace nuvrel::transfer
