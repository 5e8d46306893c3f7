/*
 * Answers a memory search in stages that the caller runs in order. The request text becomes a list
 * of namespaces, which is narrowed to what the client may use; the full-text search then yields
 * hits filtered by that list and filled from the page files and the read counts. Re-ranking may
 * reorder those hits by asking an embedding server, and falls back to the order it was given when
 * that does not work out. The last stage writes the hits and the name of the ranking as JSON. An
 * empty namespace list means no restriction throughout, so a refusal has to be an error and not an
 * empty list.
 */
#include "memory/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>

#include "base/http_status.hpp"
#include "base/json.hpp"
#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "memory/log_targets.hpp"
#include "memory/reads.hpp"
#include "outward/http.hpp"
#include "pages/page_ops.hpp"
#include "search/query.hpp"
#include "search/search_state.hpp"

namespace nuvrel::memory {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kMemoryRoot = "ai/memory";
constexpr std::string_view kMemoryPrefix = "ai/memory/";
constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;

// ---- the two calls -----------------------------------------------------------------------------

struct HttpReply {
    long status = 0;
    std::string body;
};

// The server is the user's own, maybe on another machine: any http(s) host, no redirects, a capped
// reply; a probe's reply is not kept and not capped.
std::expected<HttpReply, std::string> http_call(const std::string& url, long timeout_ms, const std::string* json_body) {
    // The body pointer picks the kind of call: null sends a GET probe, anything else a POST with
    // JSON.
    outward::HttpRequest request{json_body ? "POST" : "GET", url, {}, {}};
    outward::HttpOptions options;
    options.total_timeout = std::chrono::milliseconds(timeout_ms);
    options.addresses = outward::AddressRule::AnyHttp;
    options.expect_continue = true;
    if (json_body) {
        request.headers.push_back({"Content-Type", base::SecretString("application/json")});
        request.body = base::as_bytes(*json_body);
        options.max_reply_bytes = kMaxReplyBytes;
    } else {
        options.max_reply_bytes = std::numeric_limits<std::int64_t>::max();
        options.body_sink = [](std::span<const std::uint8_t>) { return true; };
    }
    auto reply = outward::send(request, options);
    if (!reply) {
        switch (reply.error().kind) {
            case outward::HttpFailure::Kind::TooLarge:
                return std::unexpected(std::string("the reply is larger than 16 MiB"));
            case outward::HttpFailure::Kind::Setup:
                return std::unexpected(std::string("could not set up the HTTP client"));
            default:
                return std::unexpected(std::move(reply.error().text));
        }
    }
    // The status is not judged here; callers test it themselves, so a reply with an error status
    // still counts as a completed call.
    return HttpReply{reply->status, std::string(reply->body.begin(), reply->body.end())};
}

bool success(long status) {
    return status >= 200 && status <= 299;
}

std::expected<std::vector<std::vector<float>>, std::string> read_embeddings(const std::string& body) {
    auto doc = base::json::parse(body);
    if (!doc) return std::unexpected(doc.error().to_string());
    // Numbers are read as double and narrowed to float when copied below.
    std::vector<std::vector<double>> wide;
    base::json::ObjectReader r(doc->root(), "struct EmbedResponse");
    r.required("embeddings", wide);
    if (auto ok = r.finish(); !ok) return std::unexpected(ok.error().to_string());
    std::vector<std::vector<float>> out;
    out.reserve(wide.size());
    for (const auto& v : wide) out.emplace_back(v.begin(), v.end());
    return out;
}

// The reason the embedding call gave no order, or the vectors.
std::expected<std::vector<std::vector<float>>, std::string> embed(const std::string& base_url, std::string_view model,
                                                                  const std::vector<std::string>& inputs) {
    Json request;
    request["model"] = model;
    request["input"] = inputs;
    const std::string body = base::json::compact(request);
    auto reply = http_call(base_url + "/api/embed", 5000, &body);
    if (!reply) return std::unexpected(fmt::format("embed request failed: {}", reply.error()));
    if (!success(reply->status))
        return std::unexpected(
            fmt::format("embed request returned {} {}", reply->status, base::http_reason_phrase(reply->status)));
    auto vectors = read_embeddings(reply->body);
    if (!vectors) return std::unexpected(fmt::format("embed response unreadable: {}", vectors.error()));
    // Vectors are matched to inputs by position, so a query with 20 hits needs exactly 21. The
    // check also lets the caller take vector 0 and the rest without testing for an empty list.
    if (vectors->size() != inputs.size())
        return std::unexpected(
            fmt::format("embed response had {} vectors for {} inputs", vectors->size(), inputs.size()));
    return vectors;
}

// ---- hit records ----------------------------------------------------------------------------------

// The namespace of a folder under "ai/memory/": its first component there; empty when none.
std::string namespace_of(std::string_view folder) {
    // The prefix has 10 characters, so "ai/memory" itself, with 9, stops here.
    // "ai/memory/team/notes" gives "team", and a folder with no further slash gives all that is
    // left.
    if (folder.size() <= kMemoryPrefix.size() - 1 || !folder.starts_with(kMemoryPrefix)) return {};
    folder.remove_prefix(kMemoryPrefix.size());
    return std::string(folder.substr(0, folder.find('/')));
}

// Takes over the strings of the search result, then adds what the index result does not supply. A
// page that fails to load still gives a hit, just without the metadata from its file.
MemorySearchHit hit_record(const std::filesystem::path& vault, search::SearchResult&& r, std::string ns,
                           const ReadMap& reads, base::UtcDateTime now) {
    MemorySearchHit h;
    h.page_id = std::move(r.page_id);
    h.title = std::move(r.title);
    h.ns = std::move(ns);
    h.path = std::move(r.path);
    h.snippet = std::move(r.snippet);
    h.score = r.score;
    // Uses the path in the hit, because the one in the result was moved away above.
    if (auto page = pages::load_page(vault, h.path)) {
        const auto& m = page->meta;
        h.kind = m.memory_kind;
        h.verified_on = m.verified_on;
        h.written_by_name = m.written_by_name;
        // A replaced page is stale whatever its dates; otherwise the end time must lie strictly
        // before now, so a page whose time equals now is not yet stale.
        h.stale = m.superseded_by.has_value() || (m.valid_until && *m.valid_until < now);
        // An explicit review flag decides; without one, a page counts as reviewed only if no
        // client is recorded as its writer.
        h.reviewed = m.reviewed ? *m.reviewed : !m.written_by_client.has_value();
    }
    if (auto it = reads.find(h.page_id); it != reads.end()) {
        h.read_count = it->second.read_count;
        h.last_read = it->second.last_read;
    }
    return h;
}

Json time_or_null(const std::optional<base::UtcDateTime>& t) {
    return t ? Json(t->to_rfc3339()) : Json(nullptr);
}

Json text_or_null(const std::optional<std::string>& t) {
    return t ? Json(*t) : Json(nullptr);
}

}  // namespace

std::vector<std::string> requested_namespaces(std::string_view text) {
    std::vector<std::string> out;
    // The name is handled before the test for the last comma, so the text after that comma is not
    // lost. "a, ,b" gives "a" and "b".
    while (true) {
        const auto comma = text.find(',');
        const auto name = base::utf8::trim(text.substr(0, comma));
        if (!name.empty()) out.emplace_back(name);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

std::expected<std::vector<std::string>, MemorySearchFailure> effective_namespaces(
    const std::vector<std::string>& requested, const std::vector<std::string>& client_namespaces,
    std::string_view client_name) {
    // A client with no list of its own is unrestricted, and its request passes through even when
    // empty.
    if (client_namespaces.empty()) return requested;
    std::vector<std::string> out;
    if (requested.empty()) {
        out = client_namespaces;
    } else {
        // Keeps the order of the request, not of the client's list: asking for a and b with b and
        // c allowed leaves b.
        for (const auto& n : requested)
            if (std::find(client_namespaces.begin(), client_namespaces.end(), n) != client_namespaces.end())
                out.push_back(n);
    }
    // An empty list must not get out of here as a success, since collect_memory_hits would read it
    // as every namespace.
    if (out.empty())
        return std::unexpected(MemorySearchFailure{
            403, fmt::format("client '{}' is not allowed any of the requested namespaces", client_name)});
    return out;
}

std::size_t effective_search_limit(std::optional<std::uint64_t> limit) {
    if (!limit) return 20;
    // A limit of 0 becomes 1, and 500 becomes 100.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*limit, 1, 100));
}

std::expected<std::vector<MemorySearchHit>, MemorySearchFailure> collect_memory_hits(
    const std::filesystem::path& vault, search::SearchState* state, std::string_view query,
    const std::vector<std::string>& namespaces, std::size_t limit, base::UtcDateTime now) {
    if (!state) return std::unexpected(MemorySearchFailure{503, "Search not initialized"});
    // The guard has to live until the hits are built, as the search runs on the object it gives
    // access to. Page files are also read under this lock, so a larger limit holds it longer.
    auto guard = state->lock();
    if (!guard) return std::unexpected(MemorySearchFailure{500, "Internal lock error"});
    if (!guard->get()) return std::unexpected(MemorySearchFailure{503, "Search not initialized"});
    // Asks for more than needed because the namespace filter runs afterwards: a limit of 20
    // fetches up to 80 results. If the filter drops more than 60 of those, fewer than 20 hits come
    // back.
    auto results = search::execute_search(*guard->get(), query,
                                          search::SearchScope::in_folder(std::string(kMemoryRoot)), limit * 4);
    if (!results) return std::unexpected(MemorySearchFailure{500, "Search failed: " + results.error().to_string()});
    // Loaded once for the whole search, so hits share one state of the counts and the file is not
    // read again for each.
    const ReadMap reads = load_memory_reads(vault);
    std::vector<MemorySearchHit> hits;
    for (auto& r : *results) {
        if (hits.size() == limit) break;
        // Must be read before the result is moved into hit_record below.
        std::string ns = namespace_of(r.folder);
        // Pages lying directly in the memory root belong to no namespace and are left out, even
        // for an unrestricted client.
        if (ns.empty()) continue;
        if (!namespaces.empty() && std::find(namespaces.begin(), namespaces.end(), ns) == namespaces.end()) continue;
        hits.push_back(hit_record(vault, std::move(r), std::move(ns), reads, now));
    }
    return hits;
}

std::optional<std::string> rerank_model_from_config(const std::optional<std::string>& model_setting) {
    // A missing setting stays none, while a blank one becomes an empty string, which
    // rerank_memory_hits treats as no model.
    if (!model_setting) return std::nullopt;
    return std::string(base::utf8::trim(*model_setting));
}

std::vector<std::size_t> cosine_similarity(std::span<const float> query, std::span<const std::vector<float>> hits) {
    auto squared_norm = [](std::span<const float> v) {
        float s = 0;
        for (float x : v) s += x * x;
        return s;
    };
    const float qn = squared_norm(query);
    // Starting at 0 gives empty and all-zero vectors a defined similarity without dividing by
    // zero. They rank below hits that point the query's way and above those with a negative value.
    std::vector<float> sim(hits.size(), 0.0f);
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const auto& h = hits[i];
        if (h.empty() || query.empty()) continue;
        float dot = 0;
        for (std::size_t k = 0; k < std::min(h.size(), query.size()); ++k) dot += query[k] * h[k];
        const float hn = squared_norm(h);
        if (qn == 0 || hn == 0) continue;
        sim[i] = dot / (std::sqrt(qn) * std::sqrt(hn));
    }
    // Sorts indices instead of vectors, so the caller can apply the order to its own list. For
    // query (1, 0) and hits (0, 2) and (3, 0) the similarities are 0 and 1, and the order is 1, 0.
    std::vector<std::size_t> order(hits.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // A similarity that is not a number goes last, so the comparison stays a strict order.
    auto key = [&](std::size_t i) { return std::isnan(sim[i]) ? -INFINITY : sim[i]; };
    // The stable sort lets the full-text order decide between equal similarities.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
    return order;
}

RankedHits rerank_memory_hits(std::vector<MemorySearchHit> hits, std::string_view query, std::string_view model,
                              std::string_view ollama_url) {
    // The incoming order is stored first, as the finished answer for each early return below.
    RankedHits fulltext{"fulltext", std::move(hits)};
    if (model.empty() || fulltext.hits.empty()) return fulltext;
    std::string base_url(ollama_url);
    while (base_url.ends_with('/')) base_url.pop_back();
    // The short probe keeps a search quick when no server runs; it is not logged.
    auto probe = http_call(base_url + "/api/tags", 500, nullptr);
    // No answer within half a second, or a status outside 200 to 299, ends the attempt here.
    if (!probe || !success(probe->status)) return fulltext;

    std::vector<std::string> inputs;
    inputs.reserve(fulltext.hits.size() + 1);
    // The query goes in first, so hit i is input i + 1; the split of the vectors below relies on
    // this.
    inputs.emplace_back(query);
    for (const auto& h : fulltext.hits) inputs.push_back(h.title + "\n" + h.snippet);
    auto vectors = embed(base_url, model, inputs);
    if (!vectors) {
        base::log::warn(kMemoryLogTarget, "[memory] Ollama re-rank skipped: {}", vectors.error());
        return fulltext;
    }
    // The span skips the query's vector, so the indices in the order fit the hit list directly.
    const auto order =
        cosine_similarity((*vectors)[0], std::span<const std::vector<float>>(vectors->data() + 1, vectors->size() - 1));
    RankedHits ranked{"ollama:" + std::string(model), {}};
    ranked.hits.reserve(order.size());
    // Only the position changes: each hit keeps its full-text score, so scores in a re-ranked list
    // need not fall from top to bottom.
    for (std::size_t i : order) ranked.hits.push_back(fulltext.hits[i]);
    return ranked;
}

std::string memory_search_reply_json(const RankedHits& ranked, const std::vector<std::string>& namespaces) {
    Json hits = base::json::objects_of<Json>(ranked.hits, [](Json& j, const auto& h) {
        j["page_id"] = h.page_id;
        j["title"] = h.title;
        j["namespace"] = h.ns;
        j["path"] = h.path;
        j["snippet"] = h.snippet;
        // JSON has no form for infinity or not-a-number, so such a score is written as null.
        j["score"] = std::isfinite(h.score) ? Json(static_cast<double>(h.score)) : Json(nullptr);
        j["kind"] = text_or_null(h.kind);
        j["stale"] = h.stale;
        // Absent optional values are written as null, so each hit has the same keys.
        j["verified_on"] = time_or_null(h.verified_on);
        j["written_by_name"] = text_or_null(h.written_by_name);
        j["reviewed"] = h.reviewed;
        j["read_count"] = h.read_count;
        j["last_read"] = time_or_null(h.last_read);
    });
    Json reply;
    reply["ranking"] = ranked.ranking;
    reply["namespaces"] = namespaces;
    reply["hits"] = std::move(hits);
    return base::json::compact(reply);
}

}  // namespace nuvrel::memory
