/*
 * Serves the HTTP routes over memory pages: listing, searching, reading, deleting, writing,
 * appending, verifying, compacting and seeding a namespace. Each route authenticates the client
 * first, then takes its path, query or body values, resolves the open vault and, where it needs
 * it, the master key, and leaves the page work to the memory and pages modules. Routes that change
 * named pages take the memory write lock before they look a page up, so their checks and their
 * write see the same page. After a write, the pages are loaded again from disk for the search
 * index, so the index gets the stored form and not the text in hand. A client's scope decides
 * whether secret blocks are opened, redacted or refused.
 */
#include "api/routes/memory.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/errors.hpp"
#include "api/log_targets.hpp"
#include "api/routes/frame.hpp"
#include "api/routes/page_guards.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "history/git_state.hpp"
#include "memory/cleanup.hpp"
#include "memory/compact.hpp"
#include "memory/guide.hpp"
#include "memory/input.hpp"
#include "memory/reads.hpp"
#include "memory/reply.hpp"
#include "memory/search.hpp"
#include "memory/similar.hpp"
#include "memory/store.hpp"
#include "pages/page_ops.hpp"
#include "pages/secret.hpp"
#include "pages/trash.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::api {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using J = nlohmann::ordered_json;
using memory::MemoryWrite;
using memory::MemoryWriter;
using pages::Page;
using pages::PageError;

// The memory routes answer their failures as plain text.
constexpr ReplyForm kForm = ReplyForm::Text;

// The writer handed to the store comes from the authenticated client, not from anything in the
// request body.
MemoryWriter writer_of(const AuthInfo& who) {
    return {who.client_id, who.client_name};
}

// The If-Match value, or nullopt when the header is absent or holds a byte other than tab and 0x20
// to 0x7E. Callers can't tell these two cases apart.
std::optional<std::string> if_match_of(const Request& req) {
    if (!req.if_match) return std::nullopt;
    for (unsigned char c : *req.if_match)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return req.if_match;
}

// Takes the load's result whole, failed or not, so the check can also judge a page that did not
// load. Nullopt means the route may go on; a response is the refusal to send as it is.
std::optional<Response> memory_if_match(const pages::PageResult<Page>& loaded,
                                        const std::optional<std::string>& value) {
    if (auto e = check_memory_if_match(loaded, value)) return api_error_response(std::move(*e));
    return std::nullopt;
}

// The JSON arrives already serialized, so it goes out as text; the page's etag travels in the
// header, where a client can take it for a later If-Match.
Response memory_response(memory::MemoryReply reply) {
    Response r = json_text_reply(std::move(reply.json));
    r.headers.emplace_back("etag", std::move(reply.etag));
    return r;
}

// Indexes the page as stored, so no decrypted text reaches the index.
void reindex(ApiHost& host, const fs::path& dir, const std::string& path) {
    // A page that does not load is skipped without an error: the write it follows is already done,
    // and there is no stored form to index.
    if (auto stored = pages::load_page(dir, path)) update_search_index(host, *stored);
}

// The pages as stored, queued for the index in their order, then the history change under `title`
// and the pages-changed notice: `reply` once the index has them. Called under the memory lock,
// so the index takes the writes in their order; the request waits holding neither.
Response reply_once_reindexed(const RouteInput& in, const fs::path& dir, const std::vector<std::string>& paths,
                              std::string title, Response reply) {
    std::vector<Page> stored;
    // Pages that fail to load drop out here, and the rest keep the order of `paths`. The reply was
    // made before this point and does not change for it.
    for (const auto& p : paths)
        if (auto page = pages::load_page(dir, p)) stored.push_back(std::move(*page));
    return reply_once_indexed(in.ctx.host, stored, std::move(title), std::move(reply));
}

// Content for a reply: every block opened for Secrets clients, "[REDACTED]" for Notes clients.
std::string content_for(const AuthInfo& who, std::string_view body, std::span<const std::uint8_t> key) {
    // Only the Secrets scope reaches the key. Any other scope falls through to redaction, so a
    // scope added later is redacted until it is given a branch here.
    if (who.scope == vault::ClientScope::Secrets) return memory::open_secret_blocks(body, key);
    return memory::redact_memory_blocks(body);
}

// Either sign is enough: the encrypted mark in the front matter, or a secret block in the body.
// Delete, upsert and bulk upsert use it to hold Notes clients back from pages whose secrets they
// can't see.
bool holds_secrets(const Page& p) {
    return p.meta.encrypted || pages::contains_secret_block(p.content);
}

// For a lookup that worked but found no page; a lookup that failed goes through page_failure with
// its own error. The namespace comes first here though the message names the title first, and both
// are string views, so swapped arguments would still compile.
Response not_found(std::string_view ns, std::string_view title) {
    return page_failure(PageError::page_not_found(fmt::format("Memory '{}' not found in namespace '{}'", title, ns)),
                        kForm);
}

// An absent parameter gives an empty optional, while a present one must be decimal digits and
// nothing else: an empty value, a sign or a space gets a 400 that names `key`.
RouteResult<std::optional<std::uint64_t>> query_u64(const std::optional<std::string>& given, std::string_view key) {
    if (!given) return std::optional<std::uint64_t>{};
    const std::string& v = *given;
    std::uint64_t n = 0;
    bool ok = !v.empty();
    for (char c : v) {
        // Tests for overflow before multiplying, as n * 10 + digit would wrap silently. With n =
        // 1844674407370955161, the digit 5 gives a bound of 1844674407370955161 and passes, making
        // exactly UINT64_MAX; the digit 6 gives a bound of 1844674407370955160, so n is above it
        // and the value is refused.
        if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
            ok = false;
            break;
        }
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    // A number too large gets the same message as a bad digit, since both end the loop with `ok`
    // false.
    if (!ok)
        return std::unexpected(
            plain_text(400, fmt::format("Failed to deserialize query string: {}: invalid digit found in string", key)));
    return std::optional<std::uint64_t>(n);
}

// Used before a write, when the page that would be written could not be read again; 422 tells the
// client that the request parsed but its content can't be stored.
Response fits_refusal(const PageError& e) {
    return plain_text(422, fmt::format("Refused: the memory would not read back: {}", e.to_string()));
}

struct AppendBody {
    std::string text;
};

std::expected<AppendBody, json::JsonError> read_append_body(const json::Value& v) {
    AppendBody b;
    json::ObjectReader r(v, "struct AppendMemoryBody", true);
    r.required("text", b.text);
    // The reader is asked for its verdict only after the fields are read, and `b` is returned only
    // when it reports no error.
    NUVREL_CHECK(r.finish());
    return b;
}

struct CompactBody {
    // Left empty when the client names no number, and handed to compact_memory that way, so no
    // default is chosen in this layer.
    std::optional<std::uint64_t> keep_sections;
};

std::expected<CompactBody, json::JsonError> read_compact_body(const json::Value& v) {
    // Its one value is optional only when named: the array form must hold it.
    if (auto e = json::short_sequence(v, 1, "struct CompactBody")) return std::unexpected(*e);
    CompactBody b;
    json::ObjectReader r(v, "struct CompactBody", true);
    r.optional("keep_sections", b.keep_sections);
    NUVREL_CHECK(r.finish());
    return b;
}

}  // namespace

// ---- read and delete -----------------------------------------------------------------------

Response api_list_memory_namespaces(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(kForm)));
    auto names = memory::list_memory_namespaces(dir);
    if (!names) return page_failure(names.error(), kForm);
    // Made an array at once: a default JSON value would go out as null when no namespace passes
    // the filter, and clients expect a list.
    J arr = J::array();
    // check_memory_namespace returns a refusal, so an empty result means allowed. Names the client
    // may not use are left out quietly, which keeps a restricted client from learning that they
    // exist.
    for (auto& n : *names)
        if (!check_memory_namespace(*who, n)) arr.push_back(n);
    return json_reply(arr);
}

Response api_cleanup_memories(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(kForm)));
    // An empty list means the client is not restricted. Cleanup has no namespace to check against,
    // so a client limited to even one namespace is turned away.
    if (!who->namespaces.empty())
        return plain_text(403, "memory cleanup spans every namespace; this client is restricted");
    const vault::VaultConfig cfg = vault::read_config(dir);
    const memory::MemoryRetentionDays days{cfg.memory_episodic_retention_days, cfg.memory_semantic_retention_days,
                                           cfg.memory_procedural_retention_days};
    // Held in a local for the whole call, because cleanup is given only the raw pointer.
    auto search = in.ctx.host->search_state();
    const std::uint64_t n = memory::cleanup_expired_memories(dir, days, search.get(), vault_clock(in));
    // Listeners are told only when something went; a run that deletes nothing leaves them alone.
    if (n > 0) in.ctx.host->notify_pages_changed();
    J reply;
    reply["deleted"] = n;
    return json_reply(reply);
}

Response api_list_memories(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(ns, path_param(in, "namespace"));
    std::optional<std::string> tag;
    QueryReader q(in.req);
    q.optional("tag", tag);
    NUVREL_ROUTE_CHECK(q.finish());
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(kForm)));
    if (auto no = check_memory_namespace(*who, ns)) return text_error_response(std::move(*no));
    auto list = memory::list_namespace_memories(dir, ns, tag);
    if (!list) return page_failure(list.error(), kForm);
    // One reading of the clock serves the whole list, so entries are not judged against different
    // moments.
    const auto now = base::UtcDateTime::now(vault_clock(in));
    return json_text_reply(memory::memory_list_json(*list, memory::load_memory_reads(dir), now));
}

Response api_memory_search(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    std::string q;
    // Both are read as text first. The limit then goes through query_u64, which keeps "not given"
    // apart from "not a number".
    std::optional<std::string> namespaces_text, limit_text;
    QueryReader query(in.req);
    query.required("q", q);
    query.optional("namespaces", namespaces_text);
    query.optional("limit", limit_text);
    NUVREL_ROUTE_CHECK(query.finish());
    NUVREL_ROUTE_TRY(limit, query_u64(limit_text, "limit"));
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(kForm)));
    // Search names several namespaces at once, so the client's rights are applied here, from its
    // own namespace list and name, in place of the single check the other routes make. The
    // resulting list drives the search and is also reported in the reply.
    auto namespaces = memory::effective_namespaces(memory::requested_namespaces(namespaces_text.value_or("")),
                                                   who->namespaces, who->client_name);
    if (!namespaces) return plain_text(namespaces.error().status, namespaces.error().message);
    auto search = in.ctx.host->search_state();
    const auto now = base::UtcDateTime::now(vault_clock(in));
    // Hits are collected first and reranked afterwards, so the rerank step only sees pages from
    // the namespaces settled above.
    auto hits =
        memory::collect_memory_hits(dir, search.get(), q, *namespaces, memory::effective_search_limit(limit), now);
    if (!hits) return plain_text(hits.error().status, hits.error().message);
    // Settings are read after the index lock is gone, and no lock is held over the network.
    const vault::VaultConfig cfg = vault::read_config(dir);
    const std::string model = memory::rerank_model_from_config(cfg.memory_rerank_model).value_or("");
    auto ranked = memory::rerank_memory_hits(std::move(*hits), q, model, cfg.ollama_url);
    return json_text_reply(memory::memory_search_reply_json(ranked, *namespaces));
}

Response api_get_memory(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(ns, path_param(in, "namespace"));
    NUVREL_ROUTE_TRY(title, path_param(in, "title"));
    std::optional<std::string> max_text, tail_text;
    QueryReader q(in.req);
    q.optional("max_bytes", max_text);
    q.optional("tail", tail_text);
    NUVREL_ROUTE_CHECK(q.finish());
    NUVREL_ROUTE_TRY(max_bytes, query_u64(max_text, "max_bytes"));
    // Only the exact words `true` and `false` are taken, so `1` or `True` gets a 400. The flag
    // matters only together with max_bytes: without a limit no cut is made and `tail` has no
    // effect.
    bool tail = false;
    if (tail_text) {
        if (*tail_text == "true")
            tail = true;
        else if (*tail_text != "false")
            return plain_text(400,
                              "Failed to deserialize query string: tail: provided string was not `true` or `false`");
    }
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(kForm)));
    NUVREL_ROUTE_TRY(key, master_key_or(in, vault_locked(kForm)));
    if (auto no = check_memory_namespace(*who, ns)) return text_error_response(std::move(*no));
    auto page = memory::load_memory_by_title(dir, ns, title);
    if (!page) return page_failure(page.error(), kForm);
    // Secrets are opened or redacted before the cut. The limit then counts the bytes the client
    // will receive, and a cut can't split a secret block before it has been recognized and
    // replaced.
    page->content = content_for(*who, page->content, key);
    std::optional<memory::ContentCut> cut;
    if (max_bytes) {
        cut = memory::cut_memory_content(page->content, *max_bytes, tail);
        // Copied rather than moved, because `cut` itself is still passed to the reply below.
        page->content = cut->content;
    }
    const base::Clock& clock = vault_clock(in);
    // Read statistics are secondary: a failed write of them is logged and the page is still
    // answered. It must come before the reply is made, which moves the page and its id away.
    if (auto r = memory::record_memory_read(dir, page->meta.id, clock); !r)
        base::log::warn(kMemoryRouteTarget, "[memory] read stats write failed: {}", r.error().to_string());
    return memory_response(memory::memory_page_reply(dir, std::move(*page), {}, cut, base::UtcDateTime::now(clock)));
}

Response api_delete_memory(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(ns, path_param(in, "namespace"));
    NUVREL_ROUTE_TRY(title, path_param(in, "title"));
    if (auto no = check_memory_namespace(*who, ns)) return text_error_response(std::move(*no));
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(kForm)));
    // Held from the first load to the move, so the page checked for secrets can't be changed in
    // between by another route that takes this lock.
    auto lock = memory::lock_memory_writes();
    auto loaded = memory::load_memory_by_title(dir, ns, title);
    if (who->scope == vault::ClientScope::Notes && loaded && holds_secrets(*loaded))
        return plain_text(403, "Notes token cannot delete a memory containing secrets");
    // The id is copied out now because, once the page has moved to the trash, it is needed to drop
    // its read statistics and to tell the index which page went.
    std::optional<std::string> page_id;
    if (loaded) page_id = loaded->meta.id;
    // Judges the namespace itself, apart from the client's right to it, which was checked above.
    if (auto v = memory::validate_agent_namespace(ns); !v) return page_failure(v.error(), kForm);
    auto found = memory::find_memory_by_title(dir, ns, title);
    if (!found) return page_failure(found.error(), kForm);
    if (!*found) return not_found(ns, title);
    const std::uint32_t retention = vault::read_config(dir).trash_retention_days;
    // The page goes to the trash and not straight off the disk, with the retention from the
    // vault's current settings.
    if (auto moved = pages::move_page_to_trash(dir, (*found)->path, retention, vault_clock(in)); !moved)
        return page_failure(moved.error(), kForm);
    // The result is dropped on purpose: the page is already in the trash, so leftover statistics
    // must not turn the delete into a failure.
    if (page_id) (void)memory::forget_memory_reads(dir, *page_id);
    return reply_once_removed(in.ctx.host, std::move(page_id), std::string(title), empty_reply(204));
}

// ---- writes --------------------------------------------------------------------------------

Response api_upsert_memory(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(ns, path_param(in, "namespace"));
    NUVREL_ROUTE_TRY(body, json_body_as(in.req, memory::read_upsert_memory_body));
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(kForm)));
    NUVREL_ROUTE_TRY(key, master_key_or(in, vault_locked(kForm)));
    if (auto no = check_memory_namespace(*who, ns)) return text_error_response(std::move(*no));
    const auto if_match = if_match_of(in.req);
    // Taken before the existing page is loaded, so the secret check and If-Match judge the very
    // page the write replaces. Taken later, two clients holding the same etag could both pass.
    auto lock = memory::lock_memory_writes();
    auto existing = memory::load_memory_by_title(dir, ns, body.title);
    if (who->scope == vault::ClientScope::Notes && existing && holds_secrets(*existing))
        return plain_text(403, "Notes token cannot overwrite a memory containing secrets");
    if (auto refused = memory_if_match(existing, if_match)) return *refused;
    std::vector<std::string> warnings;
    // Only a title that did not load as a page is compared with similar ones. A match adds a
    // warning to the reply and does not stop the write.
    if (!existing) {
        auto similar = memory::find_similar_memory_titles(dir, ns, body.title);
        if (!similar) return page_failure(similar.error(), kForm);
        for (const auto& t : *similar)
            warnings.push_back(fmt::format("a memory with a similar title already exists: '{}'", t));
    }
    // The check above guards what is already stored; this one guards what comes in.
    if (who->scope == vault::ClientScope::Notes && pages::contains_secret_block(body.content))
        return plain_text(403, "Notes token cannot create memories with :::secret blocks");
    // Applies to every scope, Secrets included.
    if (auto refused = refuse_secret_like_content(body.content)) return text_error_response(std::move(*refused));
    auto w = memory::memory_write_from_input(body);
    if (!w) return page_failure(w.error(), kForm);
    const MemoryWriter writer = writer_of(*who);
    // Done before the write, while a refusal still leaves the stored page untouched.
    if (auto fits = memory::check_memory_write_readable(dir, ns, *w, writer); !fits) return fits_refusal(fits.error());
    const base::Clock& clock = vault_clock(in);
    auto page = memory::write_memory_page(dir, ns, *w, key, writer, clock);
    if (!page) return page_failure(page.error(), kForm);
    // Path and title are taken out before the return statement, where the page is moved into the
    // reply. Arguments of one call have no fixed order, so reading them there could find a page
    // already emptied.
    std::vector<std::string> paths{page->path};
    std::string changed = page->meta.title;
    return reply_once_reindexed(
        in, dir, paths, std::move(changed),
        memory_response(memory::memory_page_reply(dir, std::move(*page), std::move(warnings), std::nullopt,
                                                  base::UtcDateTime::now(clock))));
}

Response api_bulk_upsert_memory(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(ns, path_param(in, "namespace"));
    NUVREL_ROUTE_TRY(body, json_body_as(in.req, memory::read_bulk_upsert_body));
    if (auto no = check_memory_namespace(*who, ns)) return text_error_response(std::move(*no));
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(kForm)));
    NUVREL_ROUTE_TRY(key, master_key_or(in, vault_locked(kForm)));
    auto lock = memory::lock_memory_writes();
    // Two passes: incoming text is checked first, which needs no disk, then each title's stored
    // page. One forbidden item refuses the whole bulk before anything is written.
    if (who->scope == vault::ClientScope::Notes) {
        for (const auto& item : body)
            if (pages::contains_secret_block(item.content))
                return plain_text(403, "Notes token cannot create memories with :::secret blocks");
        for (const auto& item : body) {
            auto existing = memory::load_memory_by_title(dir, ns, item.title);
            if (existing && holds_secrets(*existing))
                return plain_text(403, "Notes token cannot overwrite a memory containing secrets");
        }
    }
    // The refusal keeps its status, and the item's title is put before its message so the client
    // can tell which of many was refused.
    for (const auto& item : body)
        if (auto refused = refuse_secret_like_content(item.content))
            return plain_text(refused->status, fmt::format("memory '{}': {}", item.title, refused->message));
    // Every kind and every front matter is checked before the first write, so a refused bulk
    // writes nothing.
    const MemoryWriter writer = writer_of(*who);
    std::vector<MemoryWrite> writes;
    for (const auto& item : body) {
        auto w = memory::memory_write_from_input(item);
        if (!w) return page_failure(w.error(), kForm);
        if (auto fits = memory::check_memory_write_readable(dir, ns, *w, writer); !fits)
            return fits_refusal(fits.error());
        writes.push_back(std::move(*w));
    }
    const base::Clock& clock = vault_clock(in);
    std::vector<Page> written;
    // Writing stops at the first failure, and what was written before it stays. If the third of
    // five fails, `written` holds two pages, the reply is the error, and those two are still
    // indexed below.
    std::optional<PageError> failed;
    for (const auto& w : writes) {
        auto page = memory::write_memory_page(dir, ns, w, key, writer, clock);
        if (!page) {
            failed = page.error();
            break;
        }
        // The record shows the body as stored.
        auto stored = pages::load_page(dir, page->path);
        if (stored) {
            written.push_back(std::move(*stored));
        } else {
            // When the stored form can't be loaded, the record goes out with an empty body; the
            // text in hand is not shown as if it were the stored one.
            page->content.clear();
            written.push_back(std::move(*page));
        }
    }
    Response reply = failed ? page_failure(*failed, kForm) : json_text_reply(memory::page_records_json(written));
    // Nothing was written, either because the list was empty or because the first write failed.
    // There is nothing to index, so the lock goes first; an empty list still sends the notice and
    // gets an empty set of records.
    if (written.empty()) {
        lock.unlock();
        if (!failed) in.ctx.host->notify_pages_changed();
        return reply;
    }
    std::vector<std::string> paths;
    for (const auto& p : written) paths.push_back(p.path);
    // `written` holds at least one page here, so back() is valid. One history change covers the
    // whole bulk, under the title of the last page written.
    return reply_once_reindexed(in, dir, paths, written.back().meta.title, std::move(reply));
}

Response api_append_memory(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(ns, path_param(in, "namespace"));
    NUVREL_ROUTE_TRY(title, path_param(in, "title"));
    NUVREL_ROUTE_TRY(body, json_body_as(in.req, read_append_body));
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(kForm)));
    NUVREL_ROUTE_TRY(key, master_key_or(in, vault_locked(kForm)));
    if (auto no = check_memory_namespace(*who, ns)) return text_error_response(std::move(*no));
    // Only the added text is judged, not the page it joins. A Notes client may therefore append to
    // a page that holds secrets, and the reply is redacted for it further down.
    if (who->scope == vault::ClientScope::Notes && pages::contains_secret_block(body.text))
        return plain_text(403, "Notes token cannot append :::secret blocks");
    if (auto refused = refuse_secret_like_content(body.text)) return text_error_response(std::move(*refused));
    const auto if_match = if_match_of(in.req);
    auto lock = memory::lock_memory_writes();
    // The page is loaded here only for the precondition; the append finds it again by title, under
    // the same lock.
    if (auto refused = memory_if_match(memory::load_memory_by_title(dir, ns, title), if_match)) return *refused;
    const base::Clock& clock = vault_clock(in);
    auto page = memory::append_to_memory_page(dir, key, ns, title, body.text, writer_of(*who), clock);
    if (!page) return page_failure(page.error(), kForm);
    std::vector<std::string> paths{page->path};
    std::string changed = page->meta.title;
    // Changes only the copy in the reply. The index reads the page from disk by its path, so text
    // opened here for a Secrets client does not reach it.
    page->content = content_for(*who, page->content, key);
    return reply_once_reindexed(in, dir, paths, std::move(changed),
                                memory_response(memory::memory_page_reply(dir, std::move(*page), {}, std::nullopt,
                                                                          base::UtcDateTime::now(clock))));
}

Response api_verify_memory(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(ns, path_param(in, "namespace"));
    NUVREL_ROUTE_TRY(title, path_param(in, "title"));
    // No master key is asked for: the page is found by title and marked by path, without opening
    // its secrets.
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(kForm)));
    if (auto no = check_memory_namespace(*who, ns)) return text_error_response(std::move(*no));
    if (auto v = memory::validate_agent_namespace(ns); !v) return page_failure(v.error(), kForm);
    auto lock = memory::lock_memory_writes();
    auto found = memory::find_memory_by_title(dir, ns, title);
    if (!found) return page_failure(found.error(), kForm);
    if (!*found) return not_found(ns, title);
    const base::Clock& clock = vault_clock(in);
    auto page = memory::mark_memory_verified(dir, (*found)->path, clock);
    if (!page) return page_failure(page.error(), kForm);
    std::vector<std::string> paths{page->path};
    std::string changed = page->meta.title;
    return reply_once_reindexed(in, dir, paths, std::move(changed),
                                memory_response(memory::memory_page_reply(dir, std::move(*page), {}, std::nullopt,
                                                                          base::UtcDateTime::now(clock))));
}

Response api_compact_memory(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(ns, path_param(in, "namespace"));
    NUVREL_ROUTE_TRY(title, path_param(in, "title"));
    NUVREL_ROUTE_TRY(body, json_body_as(in.req, read_compact_body));
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(kForm)));
    NUVREL_ROUTE_TRY(key, master_key_or(in, vault_locked(kForm)));
    if (auto no = check_memory_namespace(*who, ns)) return text_error_response(std::move(*no));
    // Tested as "not Secrets", so a scope added later is refused as well. Placed before the lock,
    // so a refused client does not hold up writers.
    if (who->scope != vault::ClientScope::Secrets)
        return plain_text(403, "Notes token cannot compact memories (the rewrite handles secret blocks)");
    auto lock = memory::lock_memory_writes();
    auto done = memory::compact_memory(dir, ns, title, body.keep_sections, key, writer_of(*who), vault_clock(in));
    // Released by hand because the work on the pages is over, and the failure branch below may
    // still reindex the archive, which needs no lock.
    lock.unlock();
    if (!done) {
        // The archive is written whatever happens next; the index follows it.
        if (done.error().archive_path) reindex(*in.ctx.host, dir, *done.error().archive_path);
        return page_failure(done.error().error, kForm);
    }
    J reply;
    reply["kept_sections"] = done->kept_sections;
    reply["moved_sections"] = done->moved_sections;
    // Without an archive title the reply goes out at once, with no reindex and no notice. The key
    // is still present as null, so clients find the same three fields in either case.
    if (!done->archive_title) {
        reply["archive_title"] = nullptr;
        return json_reply(reply);
    }
    reply["archive_title"] = *done->archive_title;
    // The archive is queued before the compacted page, and the history change carries the page's
    // title, not the archive's.
    return reply_once_reindexed(in, dir, {done->archive_path, done->page_path}, done->page_title, json_reply(reply));
}

Response api_bootstrap_namespace(const RouteInput& in) {
    NUVREL_ROUTE_TRY(who, require_auth(in));
    NUVREL_ROUTE_TRY(ns, path_param(in, "namespace"));
    NUVREL_ROUTE_TRY(dir, vault_folder_or(in, vault_locked(kForm)));
    NUVREL_ROUTE_TRY(key, master_key_or(in, vault_locked(kForm)));
    if (auto no = check_memory_namespace(*who, ns)) return text_error_response(std::move(*no));
    if (auto v = memory::validate_agent_namespace(ns); !v) return page_failure(v.error(), kForm);
    J created = J::array(), existed = J::array();
    std::vector<std::string> paths;
    const base::Clock& clock = vault_clock(in);
    // One lock covers the whole scaffold, so between an entry's lookup and its write no other
    // holder of this lock can create the same title.
    auto lock = memory::lock_memory_writes();
    for (const auto& entry : memory::scaffold_for(ns)) {
        auto found = memory::find_memory_by_title(dir, ns, entry.title);
        if (!found) return page_failure(found.error(), kForm);
        // An existing page is left as it is and only reported, so the route can be called again: a
        // second call seeds just the entries that are missing.
        if (*found) {
            existed.push_back(entry.title);
            continue;
        }
        MemoryWrite w;
        w.title = std::string(entry.title);
        w.content = std::string(entry.content);
        w.tags.assign(entry.tags.begin(), entry.tags.end());
        // Marks the page as seeded by this route rather than written by a client, though the
        // writer recorded is still the calling client.
        w.custom_meta = std::map<std::string, std::string>{{"source", "bootstrap"}};
        w.kind = entry.kind;
        auto page = memory::write_memory_page(dir, ns, w, key, writer_of(*who), clock);
        if (!page) {
            // What was seeded before the failure stays, and stays findable.
            lock.unlock();
            // Runs after the unlock, on the pages seeded so far. If the third entry fails after
            // two were created, those two are indexed and the client gets the error.
            for (const auto& p : paths) reindex(*in.ctx.host, dir, p);
            return page_failure(page.error(), kForm);
        }
        paths.push_back(page->path);
        created.push_back(entry.title);
    }
    J reply;
    reply["namespace"] = ns;
    reply["created"] = std::move(created);
    reply["existed"] = std::move(existed);
    // Each entry already existed, or the scaffold is empty. There is no page to index, but the
    // notice is still sent, after the lock is let go.
    if (paths.empty()) {
        lock.unlock();
        in.ctx.host->notify_pages_changed();
        return json_reply(reply);
    }
    // The seeded pages share one history change under a fixed title, since no single page stands
    // for the whole scaffold.
    return reply_once_reindexed(in, dir, paths, "memory scaffold", json_reply(reply));
}

}  // namespace nuvrel::api
