#include "api/routes/memory.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/errors.hpp"
#include "api/routes/frame.hpp"
#include "api/routes/page_guards.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "history/git_state.hpp"
#include "memory/cleanup.hpp"
#include "memory/guide.hpp"
#include "memory/input.hpp"
#include "memory/reads.hpp"
#include "memory/reply.hpp"
#include "memory/search.hpp"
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
using memory::MemoryWrite;
using memory::MemoryWriter;
using pages::Page;
using pages::PageError;

constexpr std::string_view kLogTarget = "nuvrel_lib::local_api::memory";
constexpr std::string_view kPreconditionMessage = "If-Match header doesn't match current ETag — re-fetch and retry";

Response locked() {
    return plain_text(403, "Vault is locked");
}

Response page_failure(const PageError& e) {
    return text_error_response(page_error_to_api_error(e));
}

Response json_reply(std::string body) {
    Response r;
    r.content_type = "application/json";
    r.body = std::move(body);
    return r;
}

bool namespace_permitted(const AuthInfo& who, std::string_view ns) {
    if (who.namespaces.empty()) return true;
    return std::find(who.namespaces.begin(), who.namespaces.end(), ns) != who.namespaces.end();
}

Response namespace_refused(const AuthInfo& who, std::string_view ns) {
    return plain_text(403, fmt::format("client '{}' is not allowed memory namespace '{}'", who.client_name, ns));
}

MemoryWriter writer_of(const AuthInfo& who) {
    return {who.client_id, who.client_name};
}

std::optional<std::string> if_match_of(const Request& req) {
    if (!req.if_match) return std::nullopt;
    for (unsigned char c : *req.if_match)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return req.if_match;
}

std::optional<Response> memory_if_match(const pages::PageResult<Page>& loaded,
                                        const std::optional<std::string>& value) {
    if (auto e = check_memory_if_match(loaded, value)) return api_error_response(std::move(*e));
    return std::nullopt;
}

// The body read by `read` through the shared JSON extractor and its refusals.
template <class T, class F>
RouteResult<T> read_body(const Request& req, F&& read) {
    std::optional<T> out;
    auto r = json_body(req, [&](const json::Value& v) -> std::expected<void, json::JsonError> {
        auto x = read(v);
        if (!x) return std::unexpected(x.error());
        out = std::move(*x);
        return {};
    });
    if (!r) return std::unexpected(std::move(r).error());
    return std::move(*out);
}

Response memory_response(memory::MemoryReply reply) {
    Response r = json_reply(std::move(reply.json));
    r.headers.emplace_back("etag", std::move(reply.etag));
    return r;
}

// The state a handler works on, taken once.
struct Scope {
    ApiHost& host;
    std::shared_ptr<vault::VaultState> vault;
    fs::path dir;
    std::optional<base::SecretBytes> key;  // wiped when the request ends

    base::UtcDateTime now() const { return base::UtcDateTime::now(vault->clock()); }
    const base::Clock& clock() const { return vault->clock(); }
};

std::optional<Scope> open_scope(ApiHost& host, bool need_key) {
    auto v = host.vault_state();
    if (!v) return std::nullopt;
    auto dir = v->get_vault_path();
    if (!dir) return std::nullopt;
    Scope s{host, v, *dir, std::nullopt};
    if (need_key) {
        s.key = v->get_master_key();
        if (!s.key) return std::nullopt;
    }
    return s;
}

// Indexes the page as stored, so no decrypted text reaches the index.
void reindex(const Scope& s, const std::string& path) {
    if (auto stored = pages::load_page(s.dir, path)) update_search_index(s.host, *stored);
}

void record_change(const Scope& s, std::string_view title) {
    if (auto git = s.host.git_state()) (void)history::record_git_change(*git, title);
}

void notify_page_written(const Scope& s, const Page& page) {
    reindex(s, page.path);
    record_change(s, page.meta.title);
    s.host.notify_pages_changed();
}

// Content for a reply: every block opened for Secrets clients, "[REDACTED]" for Notes clients.
std::string content_for(const AuthInfo& who, std::string_view body, std::span<const std::uint8_t> key) {
    if (who.scope == vault::ClientScope::Secrets) return memory::open_secret_blocks(body, key);
    return memory::redact_memory_blocks(body);
}

bool holds_secrets(const Page& p) {
    return p.meta.encrypted || pages::contains_secret_block(p.content);
}

// ---- read and delete -----------------------------------------------------------------------

Response list_namespaces(const ApiContext& ctx, const AuthInfo& who) {
    auto s = open_scope(*ctx.host, false);
    if (!s) return locked();
    auto names = memory::list_memory_namespaces(s->dir);
    if (!names) return page_failure(names.error());
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (auto& n : *names)
        if (namespace_permitted(who, n)) arr.push_back(n);
    return json_reply(arr.dump());
}

Response cleanup_memories(const ApiContext& ctx, const AuthInfo& who) {
    auto s = open_scope(*ctx.host, false);
    if (!s) return locked();
    if (!who.namespaces.empty())
        return plain_text(403, "memory cleanup spans every namespace; this client is restricted");
    const vault::VaultConfig cfg = vault::read_config(s->dir);
    const memory::MemoryRetentionDays days{cfg.memory_episodic_retention_days, cfg.memory_semantic_retention_days,
                                           cfg.memory_procedural_retention_days};
    auto search = ctx.host->search_state();
    const std::uint64_t n = memory::cleanup_expired_memories(s->dir, days, search.get(), s->clock());
    if (n > 0) ctx.host->notify_pages_changed();
    nlohmann::ordered_json reply;
    reply["deleted"] = n;
    return json_reply(reply.dump());
}

Response list_memories(const ApiContext& ctx, const Request& req, const AuthInfo& who, const std::string& ns) {
    std::optional<std::string> tag;
    QueryReader q(req);
    q.optional("tag", tag);
    if (auto ok = q.finish(); !ok) return std::move(ok).error();
    auto s = open_scope(*ctx.host, false);
    if (!s) return locked();
    if (!namespace_permitted(who, ns)) return namespace_refused(who, ns);
    auto list = memory::list_namespace_memories(s->dir, ns, tag);
    if (!list) return page_failure(list.error());
    return json_reply(memory::memory_list_json(*list, memory::load_memory_reads(s->dir), s->now()));
}

RouteResult<std::optional<std::uint64_t>> query_u64(const std::optional<std::string>& given, std::string_view key) {
    if (!given) return std::optional<std::uint64_t>{};
    const std::string& v = *given;
    std::uint64_t n = 0;
    bool ok = !v.empty();
    for (char c : v) {
        if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
            ok = false;
            break;
        }
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (!ok)
        return std::unexpected(
            plain_text(400, fmt::format("Failed to deserialize query string: {}: invalid digit found in string", key)));
    return std::optional<std::uint64_t>(n);
}

Response search_memories(const ApiContext& ctx, const Request& req, const AuthInfo& who) {
    std::string q;
    std::optional<std::string> namespaces_text, limit_text;
    QueryReader query(req);
    query.required("q", q);
    query.optional("namespaces", namespaces_text);
    query.optional("limit", limit_text);
    if (auto ok = query.finish(); !ok) return std::move(ok).error();
    auto limit = query_u64(limit_text, "limit");
    if (!limit) return limit.error();
    auto s = open_scope(*ctx.host, false);
    if (!s) return locked();
    auto namespaces = memory::effective_namespaces(memory::requested_namespaces(namespaces_text.value_or("")),
                                                   who.namespaces, who.client_name);
    if (!namespaces) return plain_text(namespaces.error().status, namespaces.error().message);
    auto search = ctx.host->search_state();
    auto hits = memory::collect_memory_hits(s->dir, search.get(), q, *namespaces,
                                            memory::effective_search_limit(*limit), s->now());
    if (!hits) return plain_text(hits.error().status, hits.error().message);
    // Settings are read after the index lock is gone, and no lock is held over the network.
    const vault::VaultConfig cfg = vault::read_config(s->dir);
    const std::string model = memory::rerank_model_from_config(cfg.memory_rerank_model).value_or("");
    auto ranked = memory::rerank_memory_hits(std::move(*hits), q, model, cfg.ollama_url);
    return json_reply(memory::memory_search_reply_json(ranked, *namespaces));
}

Response get_memory(const ApiContext& ctx, const Request& req, const AuthInfo& who, const std::string& ns,
                    const std::string& title) {
    std::optional<std::string> max_text, tail_text;
    QueryReader q(req);
    q.optional("max_bytes", max_text);
    q.optional("tail", tail_text);
    if (auto ok = q.finish(); !ok) return std::move(ok).error();
    auto max_bytes = query_u64(max_text, "max_bytes");
    if (!max_bytes) return max_bytes.error();
    bool tail = false;
    if (tail_text) {
        if (*tail_text == "true")
            tail = true;
        else if (*tail_text != "false")
            return plain_text(400,
                              "Failed to deserialize query string: tail: provided string was not `true` or `false`");
    }
    auto s = open_scope(*ctx.host, true);
    if (!s) return locked();
    if (!namespace_permitted(who, ns)) return namespace_refused(who, ns);
    auto page = memory::load_memory_by_title(s->dir, ns, title);
    if (!page) return page_failure(page.error());
    page->content = content_for(who, page->content, *s->key);
    std::optional<memory::ContentCut> cut;
    if (*max_bytes) {
        cut = memory::cut_memory_content(page->content, **max_bytes, tail);
        page->content = cut->content;
    }
    if (auto r = memory::record_memory_read(s->dir, page->meta.id, s->clock()); !r)
        base::log::warn(kLogTarget, "[memory] read stats write failed: {}", r.error().to_string());
    return memory_response(memory::memory_page_reply(s->dir, std::move(*page), {}, cut, s->now()));
}

Response delete_memory(const ApiContext& ctx, const AuthInfo& who, const std::string& ns, const std::string& title) {
    if (!namespace_permitted(who, ns)) return namespace_refused(who, ns);
    auto s = open_scope(*ctx.host, false);
    if (!s) return locked();
    auto lock = memory::lock_memory_writes();
    auto loaded = memory::load_memory_by_title(s->dir, ns, title);
    if (who.scope == vault::ClientScope::Notes && loaded && holds_secrets(*loaded))
        return plain_text(403, "Notes token cannot delete a memory containing secrets");
    std::optional<std::string> page_id;
    if (loaded) page_id = loaded->meta.id;
    if (auto v = memory::validate_agent_namespace(ns); !v) return page_failure(v.error());
    auto found = memory::find_memory_by_title(s->dir, ns, title);
    if (!found) return page_failure(found.error());
    if (!*found)
        return page_failure(
            PageError::page_not_found(fmt::format("Memory '{}' not found in namespace '{}'", title, ns)));
    const std::uint32_t retention = vault::read_config(s->dir).trash_retention_days;
    if (auto moved = pages::move_page_to_trash(s->dir, (*found)->path, retention, s->clock()); !moved)
        return page_failure(moved.error());
    if (page_id) {
        (void)memory::forget_memory_reads(s->dir, *page_id);
        if (auto search = s->host.search_state()) search::remove_from_search_index(*page_id, *search);
    }
    record_change(*s, title);
    s->host.notify_pages_changed();
    return empty_reply(204);
}

// ---- writes --------------------------------------------------------------------------------

// Words of a title for the similar-title warning: lower case, alphanumeric runs of at least
// two bytes, stop words dropped, sorted, once each.
std::vector<std::string> title_words(std::string_view title) {
    static const std::vector<std::string_view> stop{"an", "of",  "to",  "in",  "on",  "we",  "is",
                                                    "vs", "the", "for", "and", "our", "with"};
    const std::string lower = base::utf8::to_lower(title);
    std::vector<std::string> words;
    std::string cur;
    auto flush = [&] {
        if (cur.size() >= 2 && std::find(stop.begin(), stop.end(), cur) == stop.end()) words.push_back(cur);
        cur.clear();
    };
    for (std::size_t i = 0; i < lower.size();) {
        const std::size_t start = i;
        auto c = base::utf8::next(lower, i);
        if (!c) {
            flush();
            continue;
        }
        if (base::utf8::is_alphanumeric(*c))
            cur.append(lower, start, i - start);
        else
            flush();
    }
    flush();
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

pages::PageResult<std::vector<std::string>> find_similar_memory_titles(const fs::path& vault, std::string_view ns,
                                                                       std::string_view title) {
    if (auto v = memory::validate_agent_namespace(ns); !v) return std::unexpected(v.error());
    std::vector<std::string> out;
    const auto w = title_words(title);
    if (w.empty()) return out;
    for (const auto& e : memory::list_memory_page_files(vault, memory::namespace_folder(ns))) {
        if (e.meta.title == title) continue;
        const auto o = title_words(e.meta.title);
        if (o.empty()) continue;
        std::size_t shared = 0;
        for (const auto& x : w)
            if (std::binary_search(o.begin(), o.end(), x)) ++shared;
        if (2 * shared >= w.size() + o.size() - shared) out.push_back(e.meta.title);
    }
    std::stable_sort(out.begin(), out.end());
    return out;
}

Response fits_refusal(const PageError& e) {
    return plain_text(422, fmt::format("Refused: the memory would not read back: {}", e.to_string()));
}

Response upsert_memory(const ApiContext& ctx, const Request& req, const AuthInfo& who, const std::string& ns) {
    auto body = read_body<memory::MemoryInput>(req, memory::read_upsert_memory_body);
    if (!body) return body.error();
    auto s = open_scope(*ctx.host, true);
    if (!s) return locked();
    if (!namespace_permitted(who, ns)) return namespace_refused(who, ns);
    const auto if_match = if_match_of(req);
    auto lock = memory::lock_memory_writes();
    auto existing = memory::load_memory_by_title(s->dir, ns, body->title);
    if (who.scope == vault::ClientScope::Notes && existing && holds_secrets(*existing))
        return plain_text(403, "Notes token cannot overwrite a memory containing secrets");
    if (auto refused = memory_if_match(existing, if_match)) return *refused;
    std::vector<std::string> warnings;
    if (!existing) {
        auto similar = find_similar_memory_titles(s->dir, ns, body->title);
        if (!similar) return page_failure(similar.error());
        for (const auto& t : *similar)
            warnings.push_back(fmt::format("a memory with a similar title already exists: '{}'", t));
    }
    if (who.scope == vault::ClientScope::Notes && pages::contains_secret_block(body->content))
        return plain_text(403, "Notes token cannot create memories with :::secret blocks");
    if (auto refused = refuse_secret_like_content(body->content)) return text_error_response(std::move(*refused));
    auto w = memory::memory_write_from_input(*body);
    if (!w) return page_failure(w.error());
    const MemoryWriter writer = writer_of(who);
    if (auto fits = memory::check_memory_write_readable(s->dir, ns, *w, writer); !fits)
        return fits_refusal(fits.error());
    auto page = memory::write_memory_page(s->dir, ns, *w, *s->key, writer, s->clock());
    if (!page) return page_failure(page.error());
    lock.unlock();
    notify_page_written(*s, *page);
    return memory_response(
        memory::memory_page_reply(s->dir, std::move(*page), std::move(warnings), std::nullopt, s->now()));
}

Response bulk_upsert(const ApiContext& ctx, const Request& req, const AuthInfo& who, const std::string& ns) {
    auto body = read_body<std::vector<memory::MemoryInput>>(req, memory::read_bulk_upsert_body);
    if (!body) return body.error();
    if (!namespace_permitted(who, ns)) return namespace_refused(who, ns);
    auto s = open_scope(*ctx.host, true);
    if (!s) return locked();
    auto lock = memory::lock_memory_writes();
    if (who.scope == vault::ClientScope::Notes) {
        for (const auto& in : *body)
            if (pages::contains_secret_block(in.content))
                return plain_text(403, "Notes token cannot create memories with :::secret blocks");
        for (const auto& in : *body) {
            auto existing = memory::load_memory_by_title(s->dir, ns, in.title);
            if (existing && holds_secrets(*existing))
                return plain_text(403, "Notes token cannot overwrite a memory containing secrets");
        }
    }
    for (const auto& in : *body)
        if (auto refused = refuse_secret_like_content(in.content))
            return plain_text(refused->status, fmt::format("memory '{}': {}", in.title, refused->message));
    // Every kind and every front matter is checked before the first write, so a refused bulk
    // writes nothing.
    const MemoryWriter writer = writer_of(who);
    std::vector<MemoryWrite> writes;
    for (const auto& in : *body) {
        auto w = memory::memory_write_from_input(in);
        if (!w) return page_failure(w.error());
        if (auto fits = memory::check_memory_write_readable(s->dir, ns, *w, writer); !fits)
            return fits_refusal(fits.error());
        writes.push_back(std::move(*w));
    }
    std::vector<Page> written;
    std::optional<PageError> failure;
    for (const auto& w : writes) {
        auto page = memory::write_memory_page(s->dir, ns, w, *s->key, writer, s->clock());
        if (!page) {
            failure = page.error();
            break;
        }
        // The record shows the body as stored.
        auto stored = pages::load_page(s->dir, page->path);
        if (stored) {
            written.push_back(std::move(*stored));
        } else {
            page->content.clear();
            written.push_back(std::move(*page));
        }
    }
    lock.unlock();
    for (const auto& p : written) reindex(*s, p.path);
    if (!written.empty()) record_change(*s, written.back().meta.title);
    if (!failure || !written.empty()) s->host.notify_pages_changed();
    if (failure) return page_failure(*failure);
    return json_reply(memory::page_records_json(written));
}

struct AppendBody {
    std::string text;
};

std::expected<AppendBody, json::JsonError> read_append_body(const json::Value& v) {
    AppendBody b;
    json::ObjectReader r(v, "struct AppendMemoryBody", true);
    r.required("text", b.text);
    if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
    return b;
}

Response append_memory(const ApiContext& ctx, const Request& req, const AuthInfo& who, const std::string& ns,
                       const std::string& title) {
    auto body = read_body<AppendBody>(req, read_append_body);
    if (!body) return body.error();
    auto s = open_scope(*ctx.host, true);
    if (!s) return locked();
    if (!namespace_permitted(who, ns)) return namespace_refused(who, ns);
    if (who.scope == vault::ClientScope::Notes && pages::contains_secret_block(body->text))
        return plain_text(403, "Notes token cannot append :::secret blocks");
    if (auto refused = refuse_secret_like_content(body->text)) return text_error_response(std::move(*refused));
    const auto if_match = if_match_of(req);
    auto lock = memory::lock_memory_writes();
    if (auto refused = memory_if_match(memory::load_memory_by_title(s->dir, ns, title), if_match)) return *refused;
    auto page = memory::append_to_memory_page(s->dir, *s->key, ns, title, body->text, writer_of(who), s->clock());
    if (!page) return page_failure(page.error());
    lock.unlock();
    notify_page_written(*s, *page);
    page->content = content_for(who, page->content, *s->key);
    return memory_response(memory::memory_page_reply(s->dir, std::move(*page), {}, std::nullopt, s->now()));
}

Response verify_memory(const ApiContext& ctx, const AuthInfo& who, const std::string& ns, const std::string& title) {
    auto s = open_scope(*ctx.host, false);
    if (!s) return locked();
    if (!namespace_permitted(who, ns)) return namespace_refused(who, ns);
    if (auto v = memory::validate_agent_namespace(ns); !v) return page_failure(v.error());
    auto lock = memory::lock_memory_writes();
    auto found = memory::find_memory_by_title(s->dir, ns, title);
    if (!found) return page_failure(found.error());
    if (!*found)
        return page_failure(
            PageError::page_not_found(fmt::format("Memory '{}' not found in namespace '{}'", title, ns)));
    auto page = memory::mark_memory_verified(s->dir, (*found)->path, s->clock());
    if (!page) return page_failure(page.error());
    lock.unlock();
    notify_page_written(*s, *page);
    return memory_response(memory::memory_page_reply(s->dir, std::move(*page), {}, std::nullopt, s->now()));
}

struct CompactBody {
    std::optional<std::uint64_t> keep_sections;
};

std::expected<CompactBody, json::JsonError> read_compact_body(const json::Value& v) {
    CompactBody b;
    json::ObjectReader r(v, "struct CompactBody", true);
    r.optional("keep_sections", b.keep_sections);
    if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
    return b;
}

Response compact_memory(const ApiContext& ctx, const Request& req, const AuthInfo& who, const std::string& ns,
                        const std::string& title) {
    auto body = read_body<CompactBody>(req, read_compact_body);
    if (!body) return body.error();
    auto s = open_scope(*ctx.host, true);
    if (!s) return locked();
    if (!namespace_permitted(who, ns)) return namespace_refused(who, ns);
    if (who.scope != vault::ClientScope::Secrets)
        return plain_text(403, "Notes token cannot compact memories (the rewrite handles secret blocks)");
    const std::uint64_t keep = std::max<std::uint64_t>(body->keep_sections.value_or(10), 1);
    auto lock = memory::lock_memory_writes();
    auto page = memory::load_memory_by_title(s->dir, ns, title);
    if (!page) return page_failure(page.error());
    std::string text = memory::open_secret_blocks(page->content, *s->key);
    auto split = memory::split_memory_sections(text);
    base::secure_zero(text.data(), text.size());
    nlohmann::ordered_json reply;
    if (split.sections.size() <= keep) {
        reply["kept_sections"] = split.sections.size();
        reply["moved_sections"] = 0;
        reply["archive_title"] = nullptr;
        return json_reply(reply.dump());
    }
    const std::string archive_title = fmt::format("{} archive {}", page->meta.title, s->now().format("%Y-%m-%d"));
    std::string moved, kept = split.preamble;
    for (std::size_t i = 0; i < split.sections.size(); ++i) (i < keep ? kept : moved) += split.sections[i];
    const std::size_t moved_count = split.sections.size() - keep;
    for (auto& sec : split.sections) base::secure_zero(sec.data(), sec.size());
    const MemoryWriter writer = writer_of(who);

    auto archive = memory::find_memory_by_title(s->dir, ns, archive_title);
    if (!archive) return page_failure(archive.error());
    pages::PageResult<Page> archived = std::unexpected(PageError::vault_not_open());
    if (!*archive) {
        MemoryWrite w;
        w.title = archive_title;
        w.content =
            fmt::format("# {}\n\nSections moved out of `{}` by memory_compact.\n\n", archive_title, page->meta.title) +
            moved;
        w.tags = {"memory", "archive"};
        w.kind = memory::MemoryKind::Episodic;
        archived = memory::write_memory_page(s->dir, ns, w, *s->key, writer, s->clock());
    } else {
        archived = memory::append_to_memory_page(s->dir, *s->key, ns, archive_title, moved, writer, s->clock());
    }
    base::secure_zero(moved.data(), moved.size());
    if (!archived) return page_failure(archived.error());

    MemoryWrite w;
    w.title = page->meta.title;
    w.content = std::move(kept);
    w.tags = page->meta.tags;
    w.ttl_hours = page->meta.ttl_hours;
    w.custom_meta = page->meta.custom_meta;
    auto rewritten = memory::write_memory_page(s->dir, ns, w, *s->key, writer, s->clock());
    base::secure_zero(w.content.data(), w.content.size());
    lock.unlock();
    // The archive is written whatever happens next; the index follows it.
    reindex(*s, archived->path);
    if (!rewritten) return page_failure(rewritten.error());
    reindex(*s, rewritten->path);
    record_change(*s, page->meta.title);
    s->host.notify_pages_changed();
    reply["kept_sections"] = keep;
    reply["moved_sections"] = moved_count;
    reply["archive_title"] = archive_title;
    return json_reply(reply.dump());
}

Response bootstrap_namespace(const ApiContext& ctx, const AuthInfo& who, const std::string& ns) {
    auto s = open_scope(*ctx.host, true);
    if (!s) return locked();
    if (!namespace_permitted(who, ns)) return namespace_refused(who, ns);
    if (auto v = memory::validate_agent_namespace(ns); !v) return page_failure(v.error());
    nlohmann::ordered_json created = nlohmann::ordered_json::array(), existed = nlohmann::ordered_json::array();
    std::vector<std::string> paths;
    auto lock = memory::lock_memory_writes();
    for (const auto& entry : memory::scaffold_for(ns)) {
        auto found = memory::find_memory_by_title(s->dir, ns, entry.title);
        if (!found) return page_failure(found.error());
        if (*found) {
            existed.push_back(entry.title);
            continue;
        }
        MemoryWrite w;
        w.title = std::string(entry.title);
        w.content = std::string(entry.content);
        w.tags.assign(entry.tags.begin(), entry.tags.end());
        w.custom_meta = std::map<std::string, std::string>{{"source", "bootstrap"}};
        w.kind = entry.kind;
        auto page = memory::write_memory_page(s->dir, ns, w, *s->key, writer_of(who), s->clock());
        if (!page) {
            // What was seeded before the failure stays, and stays findable.
            lock.unlock();
            for (const auto& p : paths) reindex(*s, p);
            return page_failure(page.error());
        }
        paths.push_back(page->path);
        created.push_back(entry.title);
    }
    lock.unlock();
    for (const auto& p : paths) reindex(*s, p);
    if (!paths.empty()) record_change(*s, "memory scaffold");
    s->host.notify_pages_changed();
    nlohmann::ordered_json reply;
    reply["namespace"] = ns;
    reply["created"] = std::move(created);
    reply["existed"] = std::move(existed);
    return json_reply(reply.dump());
}

}  // namespace

namespace {

// The caller and the path parameters every memory handler starts from.
struct Call {
    const AuthInfo* who = nullptr;
    std::string ns, title;
};

RouteResult<Call> take_call(const RouteInput& in, bool with_title) {
    Call c;
    auto who = require_auth(in);
    if (!who) return std::unexpected(std::move(who).error());
    c.who = *who;
    if (in.params.contains("namespace")) {
        auto ns = path_param(in, "namespace");
        if (!ns) return std::unexpected(std::move(ns).error());
        c.ns = std::move(*ns);
    }
    if (with_title) {
        auto title = path_param(in, "title");
        if (!title) return std::unexpected(std::move(title).error());
        c.title = std::move(*title);
    }
    return c;
}

}  // namespace

#define NUVREL_MEMORY_HANDLER(name, with_title, call) \
    Response name(const RouteInput& in) {             \
        auto got = take_call(in, with_title);         \
        if (!got) return std::move(got).error();      \
        const Call& c = *got;                         \
        return call;                                  \
    }

NUVREL_MEMORY_HANDLER(api_list_memory_namespaces, false, list_namespaces(in.ctx, *c.who))
NUVREL_MEMORY_HANDLER(api_cleanup_memories, false, cleanup_memories(in.ctx, *c.who))
NUVREL_MEMORY_HANDLER(api_memory_search, false, search_memories(in.ctx, in.req, *c.who))
NUVREL_MEMORY_HANDLER(api_list_memories, false, list_memories(in.ctx, in.req, *c.who, c.ns))
NUVREL_MEMORY_HANDLER(api_upsert_memory, false, upsert_memory(in.ctx, in.req, *c.who, c.ns))
NUVREL_MEMORY_HANDLER(api_bulk_upsert_memory, false, bulk_upsert(in.ctx, in.req, *c.who, c.ns))
NUVREL_MEMORY_HANDLER(api_bootstrap_namespace, false, bootstrap_namespace(in.ctx, *c.who, c.ns))
NUVREL_MEMORY_HANDLER(api_get_memory, true, get_memory(in.ctx, in.req, *c.who, c.ns, c.title))
NUVREL_MEMORY_HANDLER(api_delete_memory, true, delete_memory(in.ctx, *c.who, c.ns, c.title))
NUVREL_MEMORY_HANDLER(api_append_memory, true, append_memory(in.ctx, in.req, *c.who, c.ns, c.title))
NUVREL_MEMORY_HANDLER(api_verify_memory, true, verify_memory(in.ctx, *c.who, c.ns, c.title))
NUVREL_MEMORY_HANDLER(api_compact_memory, true, compact_memory(in.ctx, in.req, *c.who, c.ns, c.title))

#undef NUVREL_MEMORY_HANDLER

}  // namespace nuvrel::api
