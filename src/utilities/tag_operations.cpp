/*
 * Lists the tags of all pages with their use, reads a tag operation from JSON and applies it to
 * the pages that carry the selected tag. The three operations share one path: the tag to look for
 * is picked from the variant, a new tag list is computed, and the page is written with it. Rename
 * and merge do the same replacement and differ in their field names. Pages are written one after
 * another, so an error midway leaves the earlier pages changed.
 */
#include "utilities/tag_operations.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/expected.hpp"
#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "pages/listing.hpp"
#include "pages/vault_files.hpp"

namespace nuvrel::utilities {
namespace tag_operations_detail {
namespace {

// The tag an operation looks for.
const std::string& selected_tag(const TagOperation& op) {
    // The result refers into the operation itself, so the operation must outlive it. The choice is
    // made at compile time because a delete has no "from" member to name.
    return std::visit(
        [](const auto& o) -> const std::string& {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, TagDelete>)
                return o.tag;
            else
                return o.from;
        },
        op);
}

// Replacing "job" with "work" in {"work","job","home"} gives "work" twice; sorting brings the two
// together and unique then leaves {"home","work"}. Unique drops only neighbouring repeats, so it
// needs the sort, and the page's former tag order is lost.
std::vector<std::string> replaced_sorted(const std::vector<std::string>& tags, const std::string& from,
                                         const std::string& to) {
    std::vector<std::string> out;
    out.reserve(tags.size());
    for (const auto& t : tags) out.push_back(t == from ? to : t);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace
}  // namespace tag_operations_detail

std::vector<TagUsage> list_tags_usage(const std::filesystem::path& vault_dir) {
    std::vector<TagUsage> out;
    // Maps a tag to its index in the result. An index stays valid while the vector grows, where a
    // pointer or reference to an element might not.
    std::unordered_map<std::string, std::size_t> at;
    for (const pages::Page& page : pages::load_all_pages(vault_dir)) {
        for (const auto& t : page.meta.tags) {
            // The current size is the index a new row is about to get; for a known tag the stored
            // index is kept and this value ignored.
            auto [it, fresh] = at.try_emplace(t, out.size());
            if (fresh) out.push_back({t, 0, {}});
            out[it->second].pages.push_back(page.path);
        }
    }
    // Counts occurrences: a page that lists a tag twice adds 2.
    for (auto& u : out) u.count = u.pages.size();
    std::stable_sort(out.begin(), out.end(), [](const TagUsage& a, const TagUsage& b) { return a.count > b.count; });
    return out;
}

std::string tags_usage_json(const std::vector<TagUsage>& usage) {
    using J = nlohmann::ordered_json;
    J arr = base::json::objects_of<J>(usage, [](J& j, const auto& u) {
        j["tag"] = u.tag;
        j["count"] = u.count;
        j["pages"] = u.pages;
    });
    return base::json::compact(arr);
}

std::expected<TagOperation, base::json::JsonError> read_tag_operation(const base::json::Value& v) {
    namespace json = base::json;
    if (v.kind() != json::Kind::Object)
        return std::unexpected(json::invalid_type(v, "internally tagged enum TagOperation"));
    const json::Value* type = v.find("type");
    if (!type) return std::unexpected(json::JsonError{"missing field `type`", v.end()});
    // The answer is the position in this list, so the order of the names must stay in step with
    // the cases below; the default case is the merge.
    auto which = json::read_variant(*type, {"rename", "delete", "merge"});
    NUVREL_CHECK(which);
    switch (*which) {
        case 0:
            return json::read_record<TagRename>(v, "struct variant TagOperation::Rename", false, [](auto& r, auto& op) {
                r.required("from", op.from);
                r.required("to", op.to);
            });
        case 1:
            return json::read_record<TagDelete>(v, "struct variant TagOperation::Delete", false,
                                                [](auto& r, auto& op) { r.required("tag", op.tag); });
        default:
            return json::read_record<TagMerge>(v, "struct variant TagOperation::Merge", false, [](auto& r, auto& op) {
                r.required("from", op.from);
                r.required("into", op.into);
            });
    }
}

// A delete removes each occurrence and keeps the order of the rest, while rename and merge return
// a sorted list without repeats.
std::vector<std::string> apply_to_tags(const TagOperation& op, const std::vector<std::string>& tags) {
    if (const auto* d = std::get_if<TagDelete>(&op)) {
        std::vector<std::string> out;
        for (const auto& t : tags)
            if (t != d->tag) out.push_back(t);
        return out;
    }
    if (const auto* r = std::get_if<TagRename>(&op))
        return tag_operations_detail::replaced_sorted(tags, r->from, r->to);
    const auto& m = std::get<TagMerge>(op);
    return tag_operations_detail::replaced_sorted(tags, m.from, m.into);
}

pages::PageResult<std::uint64_t> apply_tag_operation(const std::filesystem::path& vault_dir, const TagOperation& op,
                                                     const std::function<void(const pages::Page&)>& rewritten,
                                                     const base::Clock& clock) {
    const std::string& wanted = tag_operations_detail::selected_tag(op);
    std::uint64_t count = 0;
    for (const pages::Page& page : pages::load_all_pages(vault_dir)) {
        // Pages without the tag must be skipped, not just passed through: a rename or merge would
        // sort their tags and rewrite them. A rename to the same text still writes and counts the
        // pages that carry it.
        if (std::find(page.meta.tags.begin(), page.meta.tags.end(), wanted) == page.meta.tags.end()) continue;
        auto written = pages::set_page_tags(vault_dir, page.path, apply_to_tags(op, page.meta.tags), clock);
        // On an error the count is lost, but the pages written before keep their new tags and were
        // already passed to the callback.
        NUVREL_CHECK(written);
        ++count;
        // The callback may be empty. It runs after its page is written and before the next one is
        // handled.
        if (rewritten) rewritten(*written);
    }
    return count;
}

}  // namespace nuvrel::utilities
