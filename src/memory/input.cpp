/*
 * Reads memories out of client JSON and turns them into store writes. Both public readers go
 * through read_input, which takes one record field by field; the bulk reader applies it to each
 * element of "memories". The result still holds its kind as plain text, and
 * memory_write_from_input parses that when it builds the MemoryWrite.
 */
#include "memory/input.hpp"

#include "base/expected.hpp"

namespace nuvrel::memory {
namespace json = base::json;
namespace {

// Takes the value as a string first, then parses it as RFC 3339; a parse failure is tied to v, so
// the error concerns this value.
std::expected<base::UtcDateTime, json::JsonError> read_date_time(const json::Value& v) {
    auto t = json::read_as<std::string>(v);
    NUVREL_CHECK(t);
    auto d = base::UtcDateTime::parse_rfc3339(*t);
    if (!d) return std::unexpected(json::custom_error(v, d.error()));
    return *d;
}

// Null is a valid answer here and gives an empty optional, while a malformed date still fails.
std::expected<std::optional<base::UtcDateTime>, json::JsonError> read_opt_date_time(const json::Value& v) {
    if (v.is_null()) return std::optional<base::UtcDateTime>{};
    auto d = read_date_time(v);
    NUVREL_CHECK(d);
    return std::optional<base::UtcDateTime>(*d);
}

std::expected<MemoryInput, json::JsonError> read_input(const json::Value& v, std::string_view expecting,
                                                       bool null_tags) {
    // The array form holds all ten values, the absent ones as null.
    if (auto e = json::short_sequence(v, 10, expecting)) return std::unexpected(*e);
    // The ten in the check above equals the number of fields read below, so a new field has to
    // change both.
    MemoryInput in;
    json::ObjectReader r(v, std::string(expecting), true);
    r.required("title", in.title);
    r.required("content", in.content);
    if (null_tags) {
        // Null becomes an empty list here, so later code sees no difference between null and no
        // tags.
        r.optional("tags", in.tags,
                   [](const json::Value& x) -> std::expected<std::vector<std::string>, json::JsonError> {
                       if (x.is_null()) return std::vector<std::string>{};
                       return json::read_as<std::vector<std::string>>(x);
                   });
    } else {
        r.optional("tags", in.tags);
    }
    r.optional("ttl_hours", in.ttl_hours);
    r.optional("custom_meta", in.custom_meta);
    r.optional("kind", in.kind);
    r.optional("valid_from", in.valid_from, read_opt_date_time);
    r.optional("valid_until", in.valid_until, read_opt_date_time);
    r.optional("superseded_by", in.superseded_by);
    r.optional("verified_on", in.verified_on, read_opt_date_time);
    // The results of the reads above are not looked at one by one; this call is where their errors
    // come out.
    NUVREL_CHECK(r.finish());
    return in;
}

}  // namespace

std::expected<MemoryInput, json::JsonError> read_upsert_memory_body(const json::Value& v) {
    return read_input(v, "struct UpsertMemoryBody", true);
}

std::expected<std::vector<MemoryInput>, json::JsonError> read_bulk_upsert_body(const json::Value& v) {
    std::vector<MemoryInput> out;
    json::ObjectReader r(v, "struct BulkUpsertBody", true);
    r.required("memories", out,
               json::array_of([](const json::Value& item) { return read_input(item, "struct MemoryInput", false); }));
    NUVREL_CHECK(r.finish());
    return out;
}

// Copies the fields as they are; an absent kind leaves w.kind at its MemoryWrite default, and a
// kind that does not parse is the one way to fail.
PageResult<MemoryWrite> memory_write_from_input(const MemoryInput& in) {
    MemoryWrite w;
    w.title = in.title;
    w.content = in.content;
    w.tags = in.tags;
    w.ttl_hours = in.ttl_hours;
    w.custom_meta = in.custom_meta;
    w.superseded_by = in.superseded_by;
    w.valid_from = in.valid_from;
    w.valid_until = in.valid_until;
    w.verified_on = in.verified_on;
    if (in.kind) {
        auto k = parse_memory_kind(*in.kind);
        NUVREL_CHECK_MAP(k, PageError::invalid_frontmatter);
        w.kind = *k;
    }
    return w;
}

}  // namespace nuvrel::memory
