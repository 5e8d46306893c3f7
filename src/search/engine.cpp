#include "search/engine.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "nuvrel_test_build.hpp"
#include "platform/cpus.hpp"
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

// Within a write's transaction the engine keeps the postings and positions of the documents added
// and removed in memory until this many documents, then moves them into the open revision
// (XAPIAN_FLUSH_THRESHOLD, read by each writer it opens; 10,000 by default). With the default a
// rebuild holds a whole vault's words at once, its heap far past the caches, and slows with every
// page; in steps of this many it stays the same size, and the index it commits is the same. Set
// before main, when no other thread reads the environment, and only where the environment does
// not already set it.
[[maybe_unused]] const bool g_flush_threshold_set = ::setenv("XAPIAN_FLUSH_THRESHOLD", "1000", 0) == 0;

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

// `term` is room for each word's term, kept from word to word.
void add_words(Xapian::Document& doc, Field f, std::string_view text, std::string& term) {
    Xapian::termpos pos = 0;
    const std::string_view prefix = field_prefix(f);
    for_each_token(text, [&](std::string_view w) {
        term.assign(prefix);
        term.append(w);
        doc.add_posting(term, ++pos);
    });
}

// The engine's document, and its stored record as the value holds it.
Xapian::Document build_document(const SearchDocument& d, std::string& record) {
    Xapian::Document doc;
    doc.add_boolean_term(raw_term(Field::PageId, d.page_id));
    std::string term;
    add_words(doc, Field::Title, d.title, term);
    add_words(doc, Field::Content, d.content, term);
    add_words(doc, Field::Tags, d.tags, term);
    add_words(doc, Field::SecretLabels, d.secret_labels, term);
    doc.add_boolean_term(raw_term(Field::Folder, d.folder));
    doc.add_boolean_term(raw_term(Field::Path, d.path));
    doc.add_boolean_term(raw_term(Field::HasSecrets, d.has_secrets ? "true" : "false"));
    record = encode_stored_fields(d, true);
    doc.add_value(kRecordValueSlot, record);
    if (!d.file_stamp.empty()) doc.add_value(kStampValueSlot, d.file_stamp);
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
// wait for it, for a few seconds at most. Made where it stays, never moved: the program opens
// Xapian on first use, and a move would name the library's vtable, which is not there at start.
std::expected<std::unique_ptr<Xapian::WritableDatabase>, SearchError> open_writer(const SearchIndex::Impl& impl) {
    const auto deadline = std::chrono::steady_clock::now() + kWriterWait;
    for (unsigned attempt = 0;; ++attempt) {
        try {
            return std::make_unique<Xapian::WritableDatabase>(impl.folder.string(), Xapian::DB_OPEN);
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
    auto opened = open_writer(impl);
    NUVREL_CHECK(opened);
    Xapian::WritableDatabase* writer = opened->get();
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

// The documents holding the term, which leave the record file.
std::vector<Xapian::docid> erase_records(Write& w, const std::string& term) {
    std::vector<Xapian::docid> ids;
    for (auto it = w.db.postlist_begin(term); it != w.db.postlist_end(term); ++it) {
        ids.push_back(*it);
        w.records.erase(*it);
    }
    return ids;
}

std::expected<void, SearchError> add_document(Write& w, const SearchDocument& d, bool replace) {
    try {
        std::string record;
        Xapian::Document doc = build_document(d, record);
        Xapian::docid id = 0;
        const auto held = replace ? erase_records(w, raw_term(Field::PageId, d.page_id)) : std::vector<Xapian::docid>{};
        if (held.empty()) {
            id = w.db.add_document(doc);
        } else {
            // By the ids already read, as a replace by the term would find them again: the
            // first takes the page, any other goes.
            id = held.front();
            w.db.replace_document(id, doc);
            for (std::size_t i = 1; i < held.size(); ++i) w.db.delete_document(held[i]);
        }
        w.records.set(id, std::move(record));
    } catch (const Xapian::Error& e) {
        return std::unexpected(SearchError::index("failed to add document: " + e.get_msg()));
    }
    return {};
}

// Documents built ahead of their writing, with their records.
struct Built {
    Xapian::Document doc;
    std::string record;
};

// A rebuild builds the documents in runs of this many on another thread while the writer deletes
// and adds: building (cutting the words, the engine's own document) takes about a quarter of the
// time, and only the adding has to be serial. One run ahead at most, so that the memory stays small.
constexpr std::size_t kBuildRun = 256;

std::vector<Built> build_run(std::span<const SearchDocument> docs) {
    std::vector<Built> out;
    out.reserve(docs.size());
    for (const auto& d : docs) {
        Built b;
        b.doc = build_document(d, b.record);
        out.push_back(std::move(b));
    }
    return out;
}

// Made and built on a thread of its own, or when none can be started, at the wait for it.
std::future<std::vector<Built>> build_run_async(const DocumentSource& docs, std::size_t at) {
    return std::async(std::launch::async | std::launch::deferred, [&docs, at] {
        const DocumentRun run = docs.run(at, std::min(kBuildRun, docs.size() - at));
        return build_run(run.docs);
    });
}

// Documents held whole by the caller.
class HeldDocuments final : public DocumentSource {
public:
    explicit HeldDocuments(std::span<const SearchDocument> docs) : docs_(docs) {}
    std::size_t size() const override { return docs_.size(); }
    DocumentRun run(std::size_t at, std::size_t n) const override { return {{}, docs_.subspan(at, n)}; }

private:
    std::span<const SearchDocument> docs_;
};

// A rebuild writes the new index into a folder of its own beside the index folder and then swaps
// the two: the engine only adds documents to an empty database, with no old ones to take out
// (which took as long as the adding) and no lookups by page. A crash before the swap leaves the
// index as it was, one after it the new index; either way the other folder is left over, and
// removed at the next open or rebuild. That folder is `<index>.rebuild-<random>`, locked
// (flock) while its rebuild runs, so that an open by another process leaves it alone.
constexpr std::string_view kRebuildInfix = ".rebuild-";

// The documents go to the engine in shards of at most this many, one writer each on a worker of
// its own. A shard of this size is one flush of its writer (XAPIAN_FLUSH_THRESHOLD above): its words
// are written in one sorted pass, where a writer of many flushes puts each later one's words in
// between those already written. A rebuild of one shard needs no merge.
constexpr std::size_t kShardDocs = 1000;
// The shards are merged into the new index a few at a time: one merge of all of them runs alone
// after the last shard, and costs more for each document the more databases it takes. Merges of at
// most this many, each on a worker as soon as what it takes is written (beside the shards still
// being written), until no more than this many are left for the last one: at 100,000 documents the
// last merge takes 7 databases, not 100.
constexpr std::size_t kMergeWidth = 16;
// Workers at most, so that a rebuild leaves the rest of the machine some room.
constexpr unsigned kMaxShardWorkers = 4;

unsigned shard_workers() {
    return static_cast<unsigned>(std::min<std::size_t>(platform::usable_cpus(), kMaxShardWorkers));
}

// The folder of one rebuild: made private and locked, removed with what is in it at the end.
class RebuildFolder {
public:
    static std::optional<RebuildFolder> make(const fs::path& index_folder) {
        const auto part = base::random_hex<8>();
        if (!part) return std::nullopt;
        RebuildFolder f;
        f.path_ = index_folder;
        f.path_ += std::string(kRebuildInfix) + *part;
        std::error_code ec;
        if (!fs::create_directory(f.path_, ec) || ec) return std::nullopt;
        f.lock_ = base::FileHandle(::open(f.path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (f.lock_.fd() < 0 || ::flock(f.lock_.fd(), LOCK_EX | LOCK_NB) != 0 || !base::ensure_private_dir(f.path_)) {
            fs::remove_all(f.path_, ec);
            return std::nullopt;
        }
        return f;
    }
    RebuildFolder(RebuildFolder&&) noexcept = default;
    RebuildFolder& operator=(RebuildFolder&&) = delete;
    ~RebuildFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);  // what a failure leaves, the next open removes
    }
    const fs::path& path() const noexcept { return path_; }

private:
    RebuildFolder() = default;
    fs::path path_;
    base::FileHandle lock_;
};

// The rebuild folders beside the index that no running rebuild holds.
void remove_rebuild_leftovers(const fs::path& index_folder) {
    const std::string prefix = index_folder.filename().string() + std::string(kRebuildInfix);
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(index_folder.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
    for (const auto& p : found) {
        const base::FileHandle held(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (held.fd() >= 0 && ::flock(held.fd(), LOCK_EX | LOCK_NB) != 0) continue;
        fs::remove_all(p, ec);
    }
}

// A new database in `folder` (made private first), of the index's block size. `flags` adds to the
// creation's.
std::unique_ptr<Xapian::WritableDatabase> create_database(const fs::path& folder, int flags = 0) {
    if (!base::ensure_private_dir(folder)) throw std::runtime_error("cannot make " + folder.string());
    return std::make_unique<Xapian::WritableDatabase>(
        folder.string(), Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS | flags, static_cast<int>(kBlockSize));
}

// One shard: the documents into a new database of their own.
void write_shard(const fs::path& folder, std::span<const SearchDocument> docs) {
    // Only a merge reads a shard, and a crash throws it away: its commit need not reach the disk.
    auto db = create_database(folder, Xapian::DB_NO_SYNC);
    db->begin_transaction(true);
    std::string record;
    for (const auto& d : docs) db->add_document(build_document(d, record));
    db->commit_transaction();
    db->close();
}

// The databases merged into `folder` in the order given, each one's documents numbered on from the
// last one's; the merged ones go.
void merge_databases(const fs::path& folder, const std::vector<fs::path>& parts) {
    Xapian::Database all;
    for (const auto& p : parts) all.add_database(Xapian::Database(p.string()));
    if (!base::ensure_private_dir(folder)) throw std::runtime_error("cannot make " + folder.string());
    all.compact(folder.string(), 0, static_cast<int>(kBlockSize));
    all.close();
    std::error_code ec;
    for (const auto& p : parts) fs::remove_all(p, ec);  // what is left, the rebuild folder's removal takes
}

// One step of a sharded rebuild: a shard written from its documents, or a merge of earlier steps'
// databases. The last step merges into the new index.
struct RebuildStep {
    fs::path folder;
    std::size_t first_doc = 0, docs = 0;  // a shard's
    std::vector<std::size_t> inputs;      // a merge's steps, in document order
    std::size_t output = 0;               // the merge that takes this step's database
    std::size_t waiting = 0;              // inputs not yet written
};

// The shards first, in document order, then the merges, each after its inputs; the last one into
// `index`. Consecutive databases are merged in groups of about equal size.
std::vector<RebuildStep> plan_rebuild(std::size_t docs, const fs::path& work, const fs::path& index) {
    std::vector<RebuildStep> steps;
    std::vector<std::size_t> level;
    for (std::size_t at = 0; at < docs; at += kShardDocs) {
        level.push_back(steps.size());
        RebuildStep& s = steps.emplace_back();
        s.folder = work / ("part-" + std::to_string(level.size() - 1));
        s.first_doc = at;
        s.docs = std::min(kShardDocs, docs - at);
    }
    const auto merge = [&](std::span<const std::size_t> inputs, fs::path folder) {
        const std::size_t id = steps.size();
        RebuildStep& m = steps.emplace_back();
        m.folder = std::move(folder);
        m.inputs.assign(inputs.begin(), inputs.end());
        m.waiting = inputs.size();
        for (auto i : inputs) steps[i].output = id;
        return id;
    };
    while (level.size() > kMergeWidth) {
        const std::size_t groups = (level.size() + kMergeWidth - 1) / kMergeWidth;
        std::vector<std::size_t> next;
        for (std::size_t g = 0; g < groups; ++g) {
            const auto group = std::span(level).subspan(level.size() * g / groups,
                                                        level.size() * (g + 1) / groups - level.size() * g / groups);
            next.push_back(group.size() == 1 ? group[0]
                                             : merge(group, work / ("merge-" + std::to_string(steps.size()))));
        }
        level = std::move(next);
    }
    merge(level, index);
    return steps;
}

// The steps on up to `workers` threads, this one among them: a merge as soon as its inputs are
// written, before another shard. The first failure stops them all and is thrown.
void run_rebuild(std::vector<RebuildStep>& steps, const DocumentSource& docs, unsigned workers) {
    const std::size_t shards = (docs.size() + kShardDocs - 1) / kShardDocs, last = steps.size() - 1;
    std::mutex lock;
    std::condition_variable changed;
    std::size_t next_shard = 0;
    std::deque<std::size_t> ready;
    bool stop = false;
    std::string failed;
    auto worker = [&] {
        for (;;) {
            std::size_t id = 0;
            {
                std::unique_lock held(lock);
                changed.wait(held, [&] { return stop || !ready.empty() || next_shard < shards; });
                if (stop) return;
                if (!ready.empty()) {
                    id = ready.front();
                    ready.pop_front();
                } else {
                    id = next_shard++;
                }
            }
            std::string error;
            try {
                RebuildStep& step = steps[id];
                if (step.inputs.empty()) {
                    // Each shard's documents made by its own worker, as it writes them.
                    write_shard(step.folder, docs.run(step.first_doc, step.docs).docs);
                } else {
                    std::vector<fs::path> parts;
                    for (auto i : step.inputs) parts.push_back(steps[i].folder);
                    merge_databases(step.folder, parts);
                }
            } catch (const Xapian::Error& e) {
                error = e.get_msg();
                if (error.empty()) error = e.get_type();
            } catch (const std::exception& e) {
                error = e.what();
            }
            std::lock_guard held(lock);
            if (!error.empty() || id == last) {
                if (failed.empty()) failed = error;
                stop = true;
                changed.notify_all();
                return;
            }
            if (--steps[steps[id].output].waiting == 0) {
                ready.push_back(steps[id].output);
                changed.notify_one();
            }
        }
    };
    // A worker that cannot be made finds the work taken when this thread runs it after.
    platform::on_threads(workers, [&](std::size_t) { worker(); });
    if (!failed.empty()) throw std::runtime_error(failed);
}

// The new index in `folder`, its documents numbered 1, 2, … in the order given. Left open for the
// record file.
std::unique_ptr<Xapian::WritableDatabase> write_new_index(const fs::path& folder, const fs::path& work,
                                                          const DocumentSource& docs) {
    if (docs.size() <= kShardDocs) {
        // The documents are built a run ahead on another thread while the writer adds.
        auto db = create_database(folder);
        db->begin_transaction(true);
        std::future<std::vector<Built>> next;
        if (docs.size() > 0) next = build_run_async(docs, 0);
        for (std::size_t at = 0; at < docs.size(); at += kBuildRun) {
            auto run = next.get();
            if (at + kBuildRun < docs.size()) next = build_run_async(docs, at + kBuildRun);
            for (auto& b : run) db->add_document(b.doc);
        }
        db->commit_transaction();
        return db;
    }
    auto steps = plan_rebuild(docs.size(), work, folder);
    const std::size_t shards = (docs.size() + kShardDocs - 1) / kShardDocs;
    run_rebuild(steps, docs, static_cast<unsigned>(std::min<std::size_t>(shard_workers(), shards)));
    return std::make_unique<Xapian::WritableDatabase>(folder.string(), Xapian::DB_OPEN);
}

// What became of a rebuild beside the index.
enum class Beside { swapped, not_made };

// The new index written beside the folder and swapped in, while `held`, the folder's writer, keeps
// other writers out. Until the swap a failure leaves everything as it was (not_made); after it, only
// the reader's reopening can fail.
std::expected<Beside, SearchError> rebuild_beside(SearchIndex::Impl& impl, Xapian::WritableDatabase& held,
                                                  const DocumentSource& docs) {
    remove_rebuild_leftovers(impl.folder);
    auto work = RebuildFolder::make(impl.folder);
    if (!work) return Beside::not_made;
    const fs::path fresh = work->path() / impl.folder.filename();
    // Whether the file system swaps folders at all, tried on two empty ones before any work.
    const fs::path probe_a = work->path() / "swap-a", probe_b = work->path() / "swap-b";
    std::error_code ec;
    if (!fs::create_directory(probe_a, ec) || !fs::create_directory(probe_b, ec) ||
        ::renameat2(AT_FDCWD, probe_a.c_str(), AT_FDCWD, probe_b.c_str(), RENAME_EXCHANGE) != 0)
        return Beside::not_made;
    try {
        // The records read back from the new index: holding them beside the documents would keep
        // every page twice in memory.
        auto db = write_new_index(fresh, work->path(), docs);
        rebuild_record_file(fresh, *db);
        db->close();
    } catch (const Xapian::Error&) {
        return Beside::not_made;
    } catch (const std::exception&) {
        return Beside::not_made;
    }
    // A mark of missed changes stays, as it stays through a rebuild in place.
    if (fs::exists(fs::symlink_status(impl.folder / kStaleMarker, ec)) &&
        !base::atomic_write(fresh / kStaleMarker, "stale\n"))
        return Beside::not_made;
    // The marker goes last, and the new folder's names are on disk before it takes the index's place.
    if (!base::atomic_write(fresh / kIndexMarker, meta_text()) || !base::flush_folder(fresh)) return Beside::not_made;
    if (::renameat2(AT_FDCWD, impl.folder.c_str(), AT_FDCWD, fresh.c_str(), RENAME_EXCHANGE) != 0)
        return Beside::not_made;
    (void)base::flush_folder(impl.folder.parent_path());
    // Also a mark that another process's write made while this one held the writer.
    if (fs::exists(fs::symlink_status(fresh / kStaleMarker, ec)) &&
        !fs::exists(fs::symlink_status(impl.folder / kStaleMarker, ec)))
        mark_stale(impl);
    try {
        held.close();
    } catch (const Xapian::Error&) {
        // It wrote nothing: its lock goes with the old folder.
    }
    // The old reader and watch follow the folder that now holds the old index.
    try {
        open_reader(impl);
    } catch (const Xapian::Error& e) {
        return std::unexpected(SearchError::index("reader reload failed: " + e.get_msg()));
    }
    return Beside::swapped;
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

namespace {

std::pair<std::uint64_t, std::uint64_t> folder_identity(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
}

}  // namespace

void open_reader(SearchIndex::Impl& impl) {
    // A rebuild in another process may swap the folder while its files are being opened, which
    // leaves a reader of both: opened again while the folder is not the one it started on.
    for (int tries = 0;; ++tries) {
        const auto before = folder_identity(impl.folder);
        const bool may_retry = tries < 3;
        try {
            // The watch first, so that no commit between the two goes unseen; both kept only once
            // the reader opened.
            IndexChangeWatch commits(impl.folder);
            Xapian::Database reader(impl.folder.string());
            if (may_retry && folder_identity(impl.folder) != before) continue;
            impl.commits = std::move(commits);
            impl.reader = std::move(reader);
            impl.records = RecordFileCache{};
            impl.folder_dev = before.first;
            impl.folder_ino = before.second;
            return;
        } catch (const Xapian::Error&) {
            if (may_retry && folder_identity(impl.folder) != before) continue;
            throw;
        }
    }
}

void reload_reader(SearchIndex::Impl& impl) {
    const auto [dev, ino] = folder_identity(impl.folder);
    if (ino != 0 && (dev != impl.folder_dev || ino != impl.folder_ino)) return open_reader(impl);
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

    remove_rebuild_leftovers(folder);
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
    try {
        open_reader(*impl);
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
    return replace_all_search_documents(index, HeldDocuments(docs));
}

std::expected<void, SearchError> replace_all_search_documents(SearchIndex& index, const DocumentSource& docs) {
    {
        auto& impl = index.impl();
        auto held = open_writer(impl);
        if (!held) {
            mark_stale(impl);
            return std::unexpected(held.error());
        }
        auto beside = rebuild_beside(impl, **held, docs);
        if (!beside) return std::unexpected(beside.error());
        if (*beside == Beside::swapped) return {};
        // Where no folder could be made or swapped beside the index, the old documents go in one
        // write with the new ones.
    }
    return write_transaction(index, [&](Write& w) -> std::expected<void, SearchError> {
        // The first run is built while the old documents go.
        std::future<std::vector<Built>> next;
        if (docs.size() > 0) next = build_run_async(docs, 0);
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
        for (std::size_t at = 0; at < docs.size(); at += kBuildRun) {
            try {
                auto run = next.get();
                if (at + kBuildRun < docs.size()) next = build_run_async(docs, at + kBuildRun);
                for (auto& b : run) w.records.set(w.db.add_document(b.doc), std::move(b.record));
            } catch (const Xapian::Error& e) {
                return std::unexpected(SearchError::index("failed to add document: " + e.get_msg()));
            }
        }
        return {};
    });
}

std::expected<void, SearchError> remove_page_from_index(SearchIndex& index, std::string_view page_id) {
    return write_transaction(index, [&](Write& w) -> std::expected<void, SearchError> {
        try {
            for (const auto id : erase_records(w, raw_term(Field::PageId, page_id))) w.db.delete_document(id);
        } catch (const Xapian::Error& e) {
            return std::unexpected(SearchError::index("failed to delete documents: " + e.get_msg()));
        }
        return {};
    });
}

std::expected<std::vector<IndexedPage>, SearchError> indexed_pages(const fs::path& folder) {
    std::vector<IndexedPage> out;
    try {
        Xapian::Database reader(folder.string());
        out.reserve(reader.get_doccount());
        for (auto it = reader.postlist_begin(""); it != reader.postlist_end(""); ++it) {
            const Xapian::Document doc = reader.get_document(*it, Xapian::DOC_ASSUME_VALID);
            const std::string data = doc.get_data();
            const auto fields = stored_field_views(data);
            out.push_back(IndexedPage{std::string(fields[static_cast<std::size_t>(Field::PageId)]),
                                      std::string(fields[static_cast<std::size_t>(Field::Path)]),
                                      doc.get_value(kStampValueSlot)});
        }
    } catch (const Xapian::Error& e) {
        return std::unexpected(SearchError::index("failed to read index: " + e.get_msg()));
    }
    return out;
}

std::optional<std::string> indexed_page_path(SearchIndex& index, std::string_view page_id) {
    try {
        auto& impl = index.impl();
        reload_reader(impl);
        const std::string term = raw_term(Field::PageId, page_id);
        auto it = impl.reader.postlist_begin(term);
        if (it == impl.reader.postlist_end(term)) return std::nullopt;
        const std::string data = impl.reader.get_document(*it, Xapian::DOC_ASSUME_VALID).get_data();
        return std::string(stored_field_views(data)[static_cast<std::size_t>(Field::Path)]);
    } catch (const Xapian::Error&) {
        return std::nullopt;
    }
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
