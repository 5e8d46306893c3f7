#include "search/engine.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "nuvrel_test_build.hpp"
#include "search/analyser.hpp"
#include "search/record_file.hpp"
#include "search/xapian_index.hpp"

namespace nuvrel::search {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRawTermBytes = 240;
constexpr std::string_view kEngineName = "xapian";
// Form 3 keeps the whole stored record, body included, as one value that the engine stores as it
// is: a hit's fields and body come in one read, without inflating anything. The document data
// holds the record without the body, small enough for a folder's search to read for each hit in
// turn. Form 4 is form 3 in blocks of 16 KiB: a search walks the engine's tree with about half as
// many block reads as in its 8 KiB default, which outweighs copying more in each. (Form 1 had the
// body in the compressed document data only, form 2 in a value of its own; form 3 used 8 KiB
// blocks.) Other forms are rebuilt.
constexpr int kFormatVersion = 4;
constexpr unsigned kBlockSize = 16384;
constexpr auto kWriterWait = std::chrono::seconds(5);

std::uint64_t fnv1a64(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

void put_value(std::string& out, std::string_view v) {
    std::uint32_t n = static_cast<std::uint32_t>(v.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out.append(v);
}

// `with_body`: the body's place holds the body, else it stays empty.
std::string encode_stored_fields(const SearchDocument& d, bool with_body) {
    std::string out;
    out.reserve(d.title.size() + (with_body ? d.content.size() : 0) + d.tags.size() + d.secret_labels.size() +
                d.folder.size() + d.path.size() + d.page_id.size() + 48);
    put_value(out, d.page_id);
    put_value(out, d.title);
    put_value(out, with_body ? std::string_view(d.content) : std::string_view());
    put_value(out, d.tags);
    put_value(out, d.secret_labels);
    put_value(out, d.folder);
    put_value(out, d.path);
    put_value(out, d.has_secrets ? "true" : "false");
    return out;
}

void add_words(Xapian::Document& doc, Field f, std::string_view text) {
    Xapian::termpos pos = 0;
    for (const auto& w : analyse_text(text)) doc.add_posting(word_term(f, w), ++pos);
}

// The engine's document, and its stored record as the value holds it.
Xapian::Document build_document(const SearchDocument& d, std::string& record) {
    Xapian::Document doc;
    doc.add_boolean_term(raw_term(Field::PageId, d.page_id));
    add_words(doc, Field::Title, d.title);
    add_words(doc, Field::Content, d.content);
    add_words(doc, Field::Tags, d.tags);
    add_words(doc, Field::SecretLabels, d.secret_labels);
    doc.add_boolean_term(raw_term(Field::Folder, d.folder));
    doc.add_boolean_term(raw_term(Field::Path, d.path));
    doc.add_boolean_term(raw_term(Field::HasSecrets, d.has_secrets ? "true" : "false"));
    record = encode_stored_fields(d, true);
    doc.add_value(kRecordValueSlot, record);
    doc.set_data(encode_stored_fields(d, false));
    return doc;
}

std::string meta_text() {
    nlohmann::ordered_json j;
    j["engine"] = kEngineName;
    j["format"] = kFormatVersion;
    j["fields"] = {"page_id", "title", "content", "tags", "secret_labels", "folder", "path", "has_secrets"};
    return j.dump(2) + "\n";
}

// Empty when the marker is acceptable, otherwise why not.
std::string check_meta(const fs::path& file) {
    auto text = base::read_file(file);
    if (!text) return "cannot read meta.json: " + text.error().to_string();
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return "meta.json is not a JSON object";
    auto engine = j.find("engine");
    if (engine == j.end() || !engine->is_string() || engine->get<std::string>() != kEngineName)
        return "meta.json names another index engine";
    auto format = j.find("format");
    if (format == j.end() || !format->is_number_integer() || format->get<long long>() != kFormatVersion)
        return "meta.json names another index format";
    return {};
}

#ifdef NUVREL_TEST_BUILD
std::function<bool(unsigned)> g_writer_wait_hook;
#endif

// Between attempts at a writer lock held elsewhere: true to try again.
bool wait_for_writer(unsigned attempt, std::chrono::steady_clock::time_point deadline) {
#ifdef NUVREL_TEST_BUILD
    if (g_writer_wait_hook) return g_writer_wait_hook(attempt);
#endif
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto pause = std::chrono::milliseconds(std::min(100u, 5u << std::min(attempt, 5u)));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    return true;
}

// A writer on the folder. The engine allows one at a time, and another process on the same
// vault (the desktop, the command line, serve mode) holds it for the length of one write:
// wait for it, for a few seconds at most.
std::expected<Xapian::WritableDatabase, SearchError> open_writer(const SearchIndex::Impl& impl) {
    const auto deadline = std::chrono::steady_clock::now() + kWriterWait;
    for (unsigned attempt = 0;; ++attempt) {
        try {
            return Xapian::WritableDatabase(impl.folder.string(), Xapian::DB_OPEN);
        } catch (const Xapian::DatabaseLockError& e) {
            if (!wait_for_writer(attempt, deadline))
                return std::unexpected(SearchError::index("failed to create writer: " + e.get_msg()));
        } catch (const Xapian::Error& e) {
            return std::unexpected(SearchError::index("failed to create writer: " + e.get_msg()));
        } catch (const std::exception& e) {
            return std::unexpected(SearchError::index(std::string("failed to create writer: ") + e.what()));
        }
    }
}

// A write that did not reach the index leaves it behind the pages; the marker makes the
// next open rebuild it.
void mark_stale(const SearchIndex::Impl& impl) {
    (void)base::atomic_write(impl.folder / kStaleMarker, "stale\n");
}

// One write's writer, and what its changes do to the stored records.
struct Write {
    Xapian::WritableDatabase& db;
    RecordChanges records;
};

// Commits the writer's queued changes, brings the record file along while the lock is still
// held, closes the writer and brings the reader up to date.
std::expected<void, SearchError> finish_write(SearchIndex::Impl& impl, Write& write, Xapian::rev before) {
    Xapian::WritableDatabase& writer = write.db;
    try {
        writer.commit_transaction();
    } catch (const Xapian::Error& e) {
        return std::unexpected(SearchError::index("commit failed: " + e.get_msg()));
    }
    update_record_file(impl.folder, writer, before, write.records);
    try {
        writer.close();
    } catch (const Xapian::Error&) {
        // The commit is on disk; a failing close only releases the lock late.
    }
    try {
        reload_reader(impl);
    } catch (const Xapian::Error& e) {
        return std::unexpected(SearchError::index("reader reload failed: " + e.get_msg()));
    }
    return {};
}

// Runs one whole write: writer, queued changes, commit, close, reload. Nothing is stored
// unless every change was queued.
template <class Changes>
std::expected<void, SearchError> write_once(SearchIndex::Impl& impl, Changes&& changes) {
    auto writer = open_writer(impl);
    NUVREL_CHECK(writer);
    Xapian::rev before = 0;
    try {
        before = writer->get_revision();
        // A transaction keeps the engine from flushing part of a large batch on its own.
        writer->begin_transaction(true);
    } catch (const Xapian::Error& e) {
        return std::unexpected(SearchError::index("failed to create writer: " + e.get_msg()));
    }
    Write write{*writer, {}};
    if (auto r = changes(write); !r) {
        try {
            writer->cancel_transaction();
        } catch (const Xapian::Error&) {
        }
        return r;
    }
    return finish_write(impl, write, before);
}

template <class Changes>
std::expected<void, SearchError> write_transaction(SearchIndex& index, Changes&& changes) {
    auto& impl = index.impl();
    auto r = write_once(impl, std::forward<Changes>(changes));
    // A failed reload comes after the commit: the change is stored.
    if (!r && !r.error().message.starts_with("reader reload failed")) mark_stale(impl);
    return r;
}

// The documents holding the term leave the record file.
void erase_records(Write& w, const std::string& term) {
    for (auto it = w.db.postlist_begin(term); it != w.db.postlist_end(term); ++it) w.records.erase(*it);
}

std::expected<void, SearchError> add_document(Write& w, const SearchDocument& d, bool replace) {
    try {
        std::string record;
        Xapian::Document doc = build_document(d, record);
        Xapian::docid id = 0;
        if (replace) {
            const std::string term = raw_term(Field::PageId, d.page_id);
            erase_records(w, term);
            id = w.db.replace_document(term, doc);
        } else {
            id = w.db.add_document(doc);
        }
        w.records.set(id, std::move(record));
    } catch (const Xapian::Error& e) {
        return std::unexpected(SearchError::index("failed to add document: " + e.get_msg()));
    }
    return {};
}

// An index written before the record file existed, or by a write that could not make it, gets it
// at open unless another process is writing.
void make_record_file_if_missing(SearchIndex::Impl& impl) {
    try {
        // Not opened here: searches open it when they first need it.
        if (RecordFile::names(impl.folder, impl.reader.get_uuid(), impl.reader.get_revision())) return;
        Xapian::WritableDatabase writer(impl.folder.string(), Xapian::DB_OPEN);
        rebuild_record_file(impl.folder, writer);
        writer.close();
    } catch (const Xapian::Error&) {
        // Searches read the engine's values until a write makes the file.
    }
}

}  // namespace

std::string raw_term(Field f, std::string_view value) {
    std::string t(field_prefix(f));
    t += ':';
    if (t.size() + value.size() <= kMaxRawTermBytes) {
        t += value;
        return t;
    }
    t += value.substr(0, 200);
    t += '#';
    static constexpr char hex[] = "0123456789abcdef";
    std::uint64_t h = fnv1a64(value);
    for (int i = 15; i >= 0; --i) t += hex[(h >> (4 * i)) & 0xf];
    return t;
}

std::array<std::string_view, 8> stored_field_views(std::string_view data) {
    std::array<std::string_view, 8> out;
    std::size_t at = 0;
    for (auto& v : out) {
        if (data.size() - at < 4) break;
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
        at += 4;
        if (data.size() - at < n) break;
        v = data.substr(at, n);
        at += n;
    }
    return out;
}

std::array<std::string, 8> decode_stored_fields(const std::string& data) {
    std::array<std::string, 8> out;
    const auto views = stored_field_views(data);
    for (std::size_t i = 0; i < out.size(); ++i) out[i].assign(views[i]);
    return out;
}

void reload_reader(SearchIndex::Impl& impl) {
    impl.reader.reopen();
}

#ifdef NUVREL_TEST_BUILD
void set_writer_wait_hook(std::function<bool(unsigned)> hook) {
    g_writer_wait_hook = std::move(hook);
}
#endif

SearchIndex::SearchIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SearchIndex::SearchIndex(SearchIndex&&) noexcept = default;
SearchIndex& SearchIndex::operator=(SearchIndex&&) noexcept = default;
SearchIndex::~SearchIndex() = default;
const fs::path& SearchIndex::folder() const noexcept {
    return impl_->folder;
}

std::expected<SearchIndex, SearchError> open_search_index(const fs::path& folder) {
    // Private: titles and bodies of pages lie in it.
    NUVREL_CHECK_MAP(base::ensure_private_dir(folder), SearchError::io_error);

    auto impl = std::make_unique<SearchIndex::Impl>();
    impl->folder = folder;
    const fs::path marker = folder / kIndexMarker;
    std::error_code ec;
    bool has_marker = fs::exists(fs::symlink_status(marker, ec));
    if (has_marker) {
        if (auto why = check_meta(marker); !why.empty())
            return std::unexpected(SearchError::index("failed to open index: " + why));
        if (fs::exists(fs::symlink_status(folder / kStaleMarker, ec)))
            return std::unexpected(SearchError::index("failed to open index: it missed changes and is rebuilt"));
    } else {
        try {
            Xapian::WritableDatabase created(folder.string(), Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS,
                                             static_cast<int>(kBlockSize));
            created.commit();
            created.close();
        } catch (const Xapian::Error& e) {
            return std::unexpected(SearchError::index("failed to create index: " + e.get_msg()));
        }
        // The marker goes last: a crash before it leaves a folder that is simply created again.
        if (auto r = base::atomic_write(marker, meta_text()); !r)
            return std::unexpected(SearchError::index("failed to create index: " + r.error().to_string()));
    }
    impl->commits = IndexChangeWatch(folder);
    try {
        impl->reader = Xapian::Database(folder.string());
    } catch (const Xapian::Error& e) {
        if (has_marker) return std::unexpected(SearchError::index("failed to open index: " + e.get_msg()));
        return std::unexpected(SearchError::index("failed to create reader: " + e.get_msg()));
    }
    make_record_file_if_missing(*impl);
    return SearchIndex(std::move(impl));
}

std::expected<void, SearchError> index_page_document(SearchIndex& index, const SearchDocument& doc) {
    return write_transaction(index, [&](Write& w) { return add_document(w, doc, true); });
}

std::expected<void, SearchError> index_page_documents(SearchIndex& index, std::span<const SearchDocument> docs) {
    return write_transaction(index, [&](Write& w) -> std::expected<void, SearchError> {
        for (const auto& d : docs)
            if (auto r = add_document(w, d, true); !r) return r;
        return {};
    });
}

std::expected<void, SearchError> replace_all_search_documents(SearchIndex& index,
                                                              std::span<const SearchDocument> docs) {
    return write_transaction(index, [&](Write& w) -> std::expected<void, SearchError> {
        try {
            std::vector<Xapian::docid> ids;
            for (auto it = w.db.postlist_begin(""); it != w.db.postlist_end(""); ++it) ids.push_back(*it);
            for (auto id : ids) {
                w.db.delete_document(id);
                w.records.erase(id);
            }
        } catch (const Xapian::Error& e) {
            return std::unexpected(SearchError::index("failed to delete documents: " + e.get_msg()));
        }
        for (const auto& d : docs)
            if (auto r = add_document(w, d, false); !r) return r;
        return {};
    });
}

std::expected<void, SearchError> remove_page_from_index(SearchIndex& index, std::string_view page_id) {
    return write_transaction(index, [&](Write& w) -> std::expected<void, SearchError> {
        try {
            const std::string term = raw_term(Field::PageId, page_id);
            erase_records(w, term);
            w.db.delete_document(term);
        } catch (const Xapian::Error& e) {
            return std::unexpected(SearchError::index("failed to delete documents: " + e.get_msg()));
        }
        return {};
    });
}

std::expected<std::size_t, SearchError> document_count(SearchIndex& index) {
    try {
        reload_reader(index.impl());
        return static_cast<std::size_t>(index.impl().reader.get_doccount());
    } catch (const Xapian::Error& e) {
        return std::unexpected(SearchError::index("search failed: " + e.get_msg()));
    }
}

}  // namespace nuvrel::search
