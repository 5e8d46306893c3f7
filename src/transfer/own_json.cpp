/*
 * Turns a JSON array of secrets into import items, one for each pair of title and folder. Parsing
 * is cut off at a nesting limit, an element yields fields from its "fields" object or else from
 * the lines of its "value", and elements with the same pair have their fields joined in file
 * order. The items come out sorted by title, then folder, as the map holds them.
 */
#include <map>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "transfer/import.hpp"

namespace nuvrel::transfer {
namespace {

using Json = nlohmann::ordered_json;

// Thrown out of the parse callback. It is not a Json::exception, so the nesting limit keeps its
// own handler and message.
struct TooDeep {};

void value_lines(std::string_view text, std::vector<ImportField>& out) {
    std::size_t i = 0;
    while (i <= text.size()) {
        std::size_t e = text.find('\n', i);
        if (e == std::string_view::npos) e = text.size();
        std::string_view line = text.substr(i, e - i);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = base::utf8::trim(line);
        // Set before the continue statements below, which would otherwise repeat the same line for
        // ever.
        i = e + 1;
        if (line.empty()) continue;
        // Only the first colon splits: "time: 10:30" gives "time" and "10:30". With no colon, or
        // nothing before it, the whole line is kept under "Value".
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view k = base::utf8::trim(line.substr(0, colon));
            if (!k.empty()) {
                out.push_back({std::string(k), std::string(base::utf8::trim(line.substr(colon + 1)))});
                continue;
            }
        }
        out.push_back({"Value", std::string(line)});
    }
}

}  // namespace

ImportResult<Items> parse_nuvrel_json_text(std::string_view text) {
    Json doc;
    try {
        // Nesting is refused while parsing, before a deep value is built.
        doc = Json::parse(text, [](int depth, Json::parse_event_t, Json&) {
            if (depth >= static_cast<int>(kMaxJsonDepth)) throw TooDeep{};
            return true;
        });
    } catch (const TooDeep&) {
        return std::unexpected(
            ImportError::parse("invalid JSON: nesting deeper than " + std::to_string(kMaxJsonDepth)));
    } catch (const Json::exception& e) {
        // Without the library's "[json.exception.…] " tag.
        std::string_view what = e.what();
        if (what.starts_with('[')) {
            if (const auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
        }
        return std::unexpected(ImportError::parse("invalid JSON: " + std::string(what)));
    }
    if (!doc.is_array()) return std::unexpected(ImportError::parse("invalid JSON: expected an array of secrets"));
    std::map<std::pair<std::string, std::string>, std::vector<ImportField>> groups;
    for (const auto& el : doc) {
        std::string title = "Untitled";
        std::string folder = "imported";
        std::vector<ImportField> fields;
        if (el.is_object()) {
            if (auto p = el.find("page"); p != el.end() && p->is_string()) title = p->get<std::string>();
            if (auto f = el.find("folder"); f != el.end() && f->is_string()) folder = f->get<std::string>();
            if (auto fs = el.find("fields"); fs != el.end() && fs->is_object()) {
                // A field whose value is not a string keeps its name, with an empty value.
                for (const auto& [k, v] : fs->items()) fields.push_back({k, v.is_string() ? v.get<std::string>() : ""});
            } else if (auto v = el.find("value"); v != el.end() && v->is_string()) {
                value_lines(v->get_ref<const std::string&>(), fields);
            }
        }
        // The folder is normalized before it becomes part of the key, so spellings that normalize
        // alike share one item. An element without fields still creates its item.
        auto& g = groups[{std::move(title), normalize_import_folder(folder)}];
        for (auto& f : fields) g.push_back(std::move(f));
    }
    Items items;
    for (auto& [k, fields] : groups) items.push_back({k.first, k.second, std::move(fields), {}});
    return items;
}

}  // namespace nuvrel::transfer
