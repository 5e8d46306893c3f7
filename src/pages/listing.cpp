#include "pages/listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/file_stamp.hpp"
#include "base/utf8.hpp"
#include "pages/front_matter.hpp"
#include "pages/listing_file.hpp"
#include "pages/page_json.hpp"
#include "pages/secret_walk.hpp"
#include "pages/vault_files.hpp"
#include "pages/walk.hpp"
#include "platform/cpus.hpp"
#include "platform/file_batch.hpp"
#include "platform/paths.hpp"
#include "platform/tree_watcher.hpp"

namespace fs = std::filesystem;

namespace nuvrel::pages {
namespace listing_detail {
namespace {

constexpr std::size_t kPreviewMax = 200;

// The text of an open file, which it closes; none unless all of it reads and is UTF-8.
std::optional<std::string> read_utf8(int fd) {
    if (fd < 0) return std::nullopt;
    // Most pages fit the buffer whole, so no size is asked for first. Made on a thread's first
    // read: a thread-local array would be zeroed at the start of the program and of every thread.
    constexpr std::size_t kBufferSize = 65536;
    thread_local std::unique_ptr<char[]> buf;
    if (!buf) buf = std::make_unique_for_overwrite<char[]>(kBufferSize);
    std::string out;
    for (;;) {
        const ssize_t n = ::read(fd, buf.get(), kBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf.get(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!base::utf8::is_valid(out)) return std::nullopt;
    return out;
}

using platform::usable_cpus;

// Folders kept open for the loading: each file then opens by its name alone.
constexpr std::size_t kOpenFolders = 256;

// Where one page's result is kept. A large record is allocated by the thread that made it: one
// array of thousands of records, made afresh at every listing, would cost the caller's thread a
// page fault every few. A small one sits in its slot, with no allocation of its own to free.
template <class T>
constexpr bool kInSlot = sizeof(T) <= 64;
template <class T>
using Slot = std::conditional_t<kInSlot<T>, std::optional<T>, std::unique_ptr<T>>;

template <class T>
void fill(std::optional<T>& slot, T&& value) {
    slot.emplace(std::move(value));
}
template <class T>
void fill(std::unique_ptr<T>& slot, T&& value) {
    slot = std::make_unique<T>(std::move(value));
}

// What a pass over the files keeps for itself when its loads need nothing of their own.
struct NoPassState {};

// Reads the pages on a few threads while the walk is still finding them (a vault of thousands
// of pages is read on every listing), and gives the slots `take` filled in walk order. Helpers
// take runs of files; one joins for every 64 files found, as many as there are CPUs.
// A file is read only when `want` says so (it may fill the slot itself). Each thread's pass has
// a `PassState` of its own, given to both and kept until `finish(tree, slots)` has returned.
template <class T, class PassState, class Want, class Take, class Finish>
auto walk_and_read(const fs::path& vault_dir, Want want, Take take, Finish finish, const FolderOpened& opened = {}) {
    struct Job {
        const PageTree::File* file;
        const PageTree::Folder* folder;
        Slot<T>* slot;
    };
    std::deque<PassState> passes;  // one per pass; added under the lock below
    std::deque<Slot<T>> slots;     // in walk order; changed by the walking thread only
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::deque<Job> jobs;
        std::size_t next = 0;
        bool done = false;
    } sh;
    constexpr std::size_t kRun = platform::FileBatchReader::kBatch;
    const auto drain = [&] {
        PassState* pass;
        {
            std::lock_guard lock(sh.m);
            pass = &passes.emplace_back();
        }
        // Set up on the first read: a listing that finds every file unchanged reads none, and a
        // queue torn down costs the system's workers time on these same CPUs.
        std::optional<platform::FileBatchReader> reader;
        std::array<Job, kRun> run;
        std::array<std::string, kRun> paths;
        std::array<platform::FileBatchReader::Item, kRun> items;
        std::array<std::optional<std::string>, kRun> texts;
        std::array<std::size_t, kRun> read_of;
        for (;;) {
            std::size_t taken = 0;
            {
                std::unique_lock lock(sh.m);
                sh.cv.wait(lock, [&] { return sh.next < sh.jobs.size() || sh.done; });
                for (; taken < kRun && sh.next < sh.jobs.size(); ++taken) run[taken] = sh.jobs[sh.next++];
            }
            if (taken == 0) return;
            std::size_t reads = 0;
            for (std::size_t i = 0; i < taken; ++i) {
                const PageTree::Folder& folder = *run[i].folder;
                if (!want(*pass, folder, *run[i].file, *run[i].slot)) continue;
                // By its name in its folder where the walk kept that folder open.
                if (folder.fd >= 0) {
                    items[reads] = {folder.fd, run[i].file->name.c_str()};
                } else {
                    paths[reads] = (folder.path / run[i].file->name).string();
                    items[reads] = {AT_FDCWD, paths[reads].c_str()};
                }
                read_of[reads++] = i;
            }
            if (reads == 0) continue;
            if (!reader) reader.emplace();
            reader->read(std::span(items.data(), reads), std::span(texts.data(), reads));
            for (std::size_t k = 0; k < reads; ++k) {
                const Job& job = run[read_of[k]];
                take(*pass, *job.folder, *job.file, texts[k], *job.slot);
            }
        }
    };
    // As many as the process may run at once: reading is mostly the kernel's work, done on each.
    std::size_t cap = std::min<std::size_t>(usable_cpus(), 64);
    std::vector<std::jthread> pool;
    std::size_t published = 0;
    PageTree tree = walk_page_tree(
        vault_dir, kOpenFolders,
        [&](const PageTree& t) {
            if (t.files.size() == published) return;
            const std::size_t before = published;
            {
                std::lock_guard lock(sh.m);
                for (; published < t.files.size(); ++published) {
                    const PageTree::File& f = t.files[published];
                    sh.jobs.push_back(Job{&f, &t.folders[f.folder], &slots.emplace_back()});
                }
            }
            // A waiting helper for each run of new files, not all of them for a few.
            for (std::size_t k = before; k < published; k += kRun) sh.cv.notify_one();
            while (pool.size() + 1 < cap && pool.size() < published / 64) {
                try {
                    pool.emplace_back(drain);
                } catch (const std::system_error&) {
                    cap = pool.size() + 1;  // fewer helpers; this thread does the rest
                }
            }
        },
        opened);
    {
        std::lock_guard lock(sh.m);
        sh.done = true;
    }
    sh.cv.notify_all();
    drain();
    pool.clear();
    return finish(tree, slots);
}

// Every walked file read, and `load`'s result of each text that is UTF-8 kept.
template <class T, class PassState = NoPassState, class Load, class Finish>
auto walk_and_load(const fs::path& vault_dir, Load load, Finish finish) {
    const auto want = [](PassState&, const PageTree::Folder&, const PageTree::File&, Slot<T>&) { return true; };
    const auto take = [&](PassState& pass, const PageTree::Folder&, const PageTree::File& file,
                          std::optional<std::string>& text, Slot<T>& slot) {
        if (!text || !base::utf8::is_valid(*text)) return;
        if (auto r = load(pass, file, std::move(*text))) fill(slot, std::move(*r));
    };
    return walk_and_read<T, PassState>(vault_dir, want, take,
                                       [&](const PageTree&, auto& slots) { return finish(slots); });
}

std::optional<Page> page_of(const std::string& text, const std::string& relative) {
    auto parsed = parse_page_text(text);
    if (!parsed) return std::nullopt;
    return Page{std::move(parsed->meta), std::move(parsed->body), relative};
}

std::optional<Page> load_walked_file_reference(const WalkedFile& file) {
    auto text = read_utf8(::open(file.absolute.c_str(), O_RDONLY | O_CLOEXEC));
    if (!text) return std::nullopt;
    return page_of(*text, file.relative);
}

// The preview of a body with no secret opening among the lines it shows: those lines are all
// visible whatever follows. Nothing when such a line comes first.
std::optional<std::string> preview_before_secrets(std::string_view body) {
    std::string out;
    for (std::size_t start = 0; start < body.size();) {
        // Lines as split_body_lines cuts them.
        std::size_t lf = body.find('\n', start);
        std::size_t end = lf == std::string_view::npos ? body.size() : lf;
        const std::size_t next = lf == std::string_view::npos ? body.size() : lf + 1;
        if (lf != std::string_view::npos && end > start && body[end - 1] == '\r') --end;
        const std::string_view line = body.substr(start, end - start);
        start = next;
        if (has_opening_prefix(line)) return std::nullopt;
        const std::string_view t = base::utf8::trim(line);
        if (t.empty()) continue;
        if (!out.empty()) out.push_back(' ');
        out.append(t);
        if (out.size() >= kPreviewMax) {
            out.resize(base::utf8::truncate(out, kPreviewMax).size());
            break;
        }
    }
    return out;
}

std::vector<WalkedFile> walk_all_reference(const fs::path& vault_dir) {
    std::vector<WalkedFile> files;
    walk_page_files_reference(vault_dir, [&](const WalkedFile& f) { files.push_back(f); });
    return files;
}

// What the listing's order compares of a page.
struct SortKey {
    bool pinned;
    std::int64_t seconds;
    std::uint32_t nanos;
};

SortKey sort_key(const PageMeta& m) {
    return {m.pinned, m.updated_at.unix_seconds(), m.updated_at.nanos()};
}

// Below zero: `a` is listed before `b`; zero: a tie. Pinned first, then newest updated_at.
int listed_order(const SortKey& a, const SortKey& b) {
    if (a.pinned != b.pinned) return a.pinned ? -1 : 1;
    if (a.seconds != b.seconds) return a.seconds > b.seconds ? -1 : 1;
    if (a.nanos != b.nanos) return a.nanos > b.nanos ? -1 : 1;
    return 0;
}

// Pinned first, then newest updated_at; stable. The same order from a compact key per entry
// (what is compared, and the walk position for ties) instead of comparisons that reach into
// thousands of scattered records. Gives the slots' positions in that order, empty slots left out.
template <class Slots, class KeyOf>
std::vector<std::uint32_t> listing_order(const Slots& slots, KeyOf key_of) {
    struct Key {
        SortKey k;
        std::uint32_t at;
    };
    std::vector<Key> keys;
    keys.reserve(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (const auto& e = slots[i]) keys.push_back({key_of(*e), static_cast<std::uint32_t>(i)});
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        const int c = listed_order(a.k, b.k);
        return c != 0 ? c < 0 : a.at < b.at;
    });
    std::vector<std::uint32_t> order;
    order.reserve(keys.size());
    for (const Key& k : keys) order.push_back(k.at);
    return order;
}

// The entries in that order: positions are sorted, not the large records.
std::vector<PageListEntry> sorted_listing_by_keys(const std::deque<Slot<PageListEntry>>& slots) {
    std::vector<PageListEntry> out;
    const auto order = listing_order(slots, [](const PageListEntry& e) { return sort_key(e.meta); });
    out.reserve(order.size());
    for (const std::uint32_t at : order) out.push_back(std::move(*slots[at]));
    return out;
}

// The entries' texts one pass wrote, one after another in a few large blocks: no allocation
// for each entry, and few to free once the reply is joined.
struct EntryTexts {
    // Under the allocator's default threshold for a mapping of its own, so the blocks come from
    // memory the thread's heap already has.
    static constexpr std::size_t kBlock = 60 * 1024;
    // Room left for the next entry; a longer one grows its block, which moves no entry's place.
    static constexpr std::size_t kEntryRoom = 4096;
    std::deque<std::string> blocks;

    std::string& block_for_next() {
        if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < kEntryRoom)
            blocks.emplace_back().reserve(kBlock);
        return blocks.back();
    }
};

// One entry of the listing as its reply text, written by the thread that read the page.
struct WrittenEntry {
    SortKey key;
    const std::string* block;
    std::size_t at, size;

    std::string_view json() const { return std::string_view(*block).substr(at, size); }
};
static_assert(std::is_same_v<Slot<WrittenEntry>, std::optional<WrittenEntry>>, "kept in its slot");

// What `make` gives of a page's front matter and preview; none for a page the listing leaves out.
// Previews are made where the page is read, from the body in the text read: no copy of it.
template <class Make>
auto from_entry_parts(const std::string& text, Make make)
    -> std::optional<decltype(make(std::declval<PageMeta&>(), std::string()))> {
    auto split = front_matter::split_page_text(text);
    if (!split) return std::nullopt;
    auto meta = front_matter::read_meta(split->yaml);
    if (!meta) return std::nullopt;
    std::string snippet = meta->encrypted ? std::string("[Encrypted page]") : page_preview(split->body);
    return make(*meta, std::move(snippet));
}

// The reply text of a page's entry, written at the end of `texts`: no record of the entry is made.
std::optional<WrittenEntry> write_entry_of(EntryTexts& texts, const std::string& relative, const std::string& text) {
    return from_entry_parts(text, [&](const PageMeta& meta, const std::string& snippet) {
        std::string& block = texts.block_for_next();
        const std::size_t at = block.size();
        append_page_list_entry_json(block, meta, relative, snippet);
        return WrittenEntry{sort_key(meta), &block, at, block.size() - at};
    });
}

// The entry of a page's text.
std::optional<PageListEntry> list_entry_of(const std::string& relative, const std::string& text) {
    return from_entry_parts(text, [&](PageMeta& meta, std::string snippet) {
        return PageListEntry{std::move(meta), relative, std::move(snippet)};
    });
}

// What the listing made of a page file: its order's key, and its entry or its reply text. A pass
// for entries keeps the entry and writes the text once a reply asks for it; the reply's pass
// keeps the text alone, about what the reply holds of the page.
class KeptPage {
public:
    SortKey key;

    static std::shared_ptr<const KeptPage> of_entry(PageListEntry entry) {
        auto page = std::make_shared<KeptPage>();
        page->key = sort_key(entry.meta);
        page->entry_ = std::make_unique<const PageListEntry>(std::move(entry));
        return page;
    }
    static std::shared_ptr<const KeptPage> of_json(SortKey key, std::string json, std::vector<std::string> tags) {
        auto page = std::make_shared<KeptPage>();
        page->key = key;
        page->json_ = std::move(json);
        page->tags_ = std::move(tags);
        return page;
    }
    // A page of the listing file, its texts left in the file's bytes.
    void set_from_file(const ListingFileRecord& r) {
        key = {r.pinned, r.seconds, r.nanos};
        filed_json_ = r.json;
        filed_tags_ = r.tags;
        from_file_ = true;
    }

    bool has_entry() const { return entry_ != nullptr; }
    const PageListEntry& entry() const { return *entry_; }
    template <class Visit>
    void for_each_tag(Visit visit) const {
        if (from_file_) return for_each_listing_file_tag(filed_tags_, visit);
        for (const std::string& t : entry_ ? entry_->meta.tags : tags_) visit(std::string_view(t));
    }
    // The tags as a listing file record holds them.
    std::string coded_tags() const {
        if (from_file_) return std::string(filed_tags_);
        return code_listing_file_tags(entry_ ? entry_->meta.tags : tags_);
    }
    std::string_view json() const {
        if (from_file_) return filed_json_;
        // A page kept as its text has it from the start: no once to pass, which costs each page of
        // a first listing the thread library's slow path.
        if (!entry_) return json_;
        std::call_once(json_once_, [&] {
            if (entry_) append_page_list_entry_json(json_, *entry_);
        });
        return json_;
    }

private:
    std::unique_ptr<const PageListEntry> entry_;
    std::vector<std::string> tags_;  // with the text alone: what list_tags asks of the page
    mutable std::once_flag json_once_;
    mutable std::string json_;
    bool from_file_ = false;
    std::string_view filed_json_, filed_tags_;
};

// The page a text gives in the form the pass wants; none for a file the listing leaves out.
std::shared_ptr<const KeptPage> kept_page_of(const std::string& relative, const std::string& text, bool json) {
    if (!base::utf8::is_valid(text)) return nullptr;
    if (!json) {
        auto entry = list_entry_of(relative, text);
        return entry ? KeptPage::of_entry(std::move(*entry)) : nullptr;
    }
    return from_entry_parts(text,
                            [&](const PageMeta& meta, const std::string& snippet) {
                                // Written where it grows, then copied at its size: kept texts waste no room.
                                thread_local std::string scratch;
                                scratch.clear();
                                append_page_list_entry_json(scratch, meta, relative, snippet);
                                return KeptPage::of_json(sort_key(meta), std::string(scratch), meta.tags);
                            })
        .value_or(nullptr);
}

struct KeptFile {
    base::FileStamp stamp;
    std::shared_ptr<const KeptPage> page;  // none: a file the listing leaves out
    std::uint64_t listing = 0;             // the last listing that found it
    bool read = false;                     // `page` is what the file held; false: to be read at the next listing
    bool stamp_proves = false;             // the stamp alone stands for `page` (read_file_stamped's rules)
    bool watched = false;                  // every change of the file reaches the vault's watch
};
// By vault-relative path. Two names that show alike share a place; their stamps differ, so each
// is then read every time, never taken for the other. Updated in place by each listing: most
// files are found unchanged, and a listing made afresh would copy every path.
using KeptFileMap = std::unordered_map<std::string, KeptFile>;
using KeptEntry = KeptFileMap::value_type;

// The vault's folders watched since a listing that walked them all: a later listing looks only
// at the files the watch names, the ones it cannot see (links, other devices) and those never
// read, instead of a stat of every file.
struct VaultWatch {
    struct Folder {
        fs::path path;
        std::string relative;
        ino_t ino = 0;
        std::vector<KeptEntry*> files;  // its page files in listing order
    };
    platform::TreeWatcher watcher;
    dev_t dev = 0;  // the vault folder's
    ino_t ino = 0;
    std::unordered_map<int, std::uint32_t> folder_of;  // watch id to place in `folders`
    std::vector<Folder> folders;                       // in walk order
    std::vector<std::string> unwatched;                // files the watch cannot answer for
    // The last listing's pages in walk order and its order: what the next one gives when the
    // watch reported nothing.
    std::vector<const KeptPage*> pages;
    std::vector<std::uint32_t> order;

    explicit VaultWatch(platform::TreeWatcher w) : watcher(std::move(w)) {}
};

struct KeptFiles {
    KeptFileMap files;
    std::uint64_t listings = 0;
    std::unique_ptr<VaultWatch> watch;
    ListingCheck last_check = ListingCheck::none;
    bool changed = false;       // since the listing file was written or read
    std::size_t from_file = 0;  // pages taken from the listing file
};

// The listing files between runs: whether they are kept, where earlier versions kept them, and
// the writes under way, one at a time, each on a thread of its own.
class ListingFiles {
public:
    // What a write takes of a kept listing: the pages its stamps prove.
    struct Snapshot {
        std::vector<std::pair<std::string, base::FileStamp>> files;
        std::vector<std::shared_ptr<const KeptPage>> pages;
        std::int64_t taken_ns = 0;

        static Snapshot of(const KeptFileMap& kept) {
            Snapshot s;
            s.taken_ns = base::file_stamp_clock_ns();
            s.files.reserve(kept.size());
            s.pages.reserve(kept.size());
            for (const auto& [path, f] : kept) {
                if (!f.read || !f.stamp_proves || !f.page) continue;
                s.files.emplace_back(path, f.stamp);
                s.pages.push_back(f.page);
            }
            return s;
        }
    };

    void keep(bool on, fs::path old_dir) {
        std::lock_guard lock(mutex_);
        on_ = on;
        old_dir_ = std::move(old_dir);
    }
    bool on() {
        std::lock_guard lock(mutex_);
        return on_;
    }
    fs::path old_dir() {
        std::lock_guard lock(mutex_);
        return old_dir_;
    }
    // Writes the listing taken from `kept` if it changed since the file was written or read.
    void write_if_changed(const std::string& vault, KeptFiles& kept) {
        if (!kept.changed) return;
        kept.changed = false;
        if (!on()) return;
        write(vault, std::make_shared<Snapshot>(Snapshot::of(kept.files)));
    }
    void wait() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return writing_ == 0; });
    }

private:
    void write(std::string vault, std::shared_ptr<Snapshot> snap) {
        std::uint64_t ticket;
        {
            std::lock_guard lock(mutex_);
            ticket = latest_[vault] = ++tickets_;
            ++writing_;
        }
        const auto run = [this, vault, snap = std::move(snap), ticket] {
            {
                std::lock_guard one(one_at_a_time_);
                // A later listing's write of the same folder makes this one's pointless.
                bool latest;
                {
                    std::lock_guard lock(mutex_);
                    latest = latest_[vault] == ticket;
                }
                if (latest) write_now(vault, *snap);
            }
            std::lock_guard lock(mutex_);
            --writing_;
            idle_.notify_all();
        };
        try {
            std::thread(run).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the file is left as it was, its pages checked as always.
            std::lock_guard lock(mutex_);
            --writing_;
            idle_.notify_all();
        }
    }
    static void write_now(const std::string& vault, const Snapshot& snap) {
        std::vector<ListingFileRecord> records(snap.pages.size());
        std::vector<std::string> tags(snap.pages.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            const KeptPage& p = *snap.pages[i];
            tags[i] = p.coded_tags();
            records[i] = {
                snap.files[i].first, snap.files[i].second, p.key.pinned, p.key.seconds, p.key.nanos, p.json(), tags[i]};
        }
        // A cache: a file that cannot be written leaves the next start reading every page.
        (void)write_listing_file(vault, snap.taken_ns, records);
    }

    std::mutex mutex_;
    std::mutex one_at_a_time_;
    std::condition_variable idle_;
    bool on_ = false;
    fs::path old_dir_;
    std::unordered_map<std::string, std::uint64_t> latest_;
    std::uint64_t tickets_ = 0;
    std::size_t writing_ = 0;
};

ListingFiles& listing_files() {
    // Never destroyed: a write may still be under way while the program exits.
    static ListingFiles* const files = new ListingFiles;
    return *files;
}

// Entries are taken from the listing file only when their file's last change lies this far
// before the file's pages were taken: a change within a clock tick of that may not show.
constexpr std::int64_t kListingFileRacyNs = 2'000'000'000;

// The pages of the vault folder's listing file whose stamps may still stand for them, into a
// kept listing that holds nothing yet. Each is then taken only while its file's stamp is the same.
void take_listing_file(KeptFiles& kept, const fs::path& vault_dir) {
    if (!listing_files().on()) return;
    if (const fs::path old = listing_files().old_dir(); !old.empty()) remove_old_listing_file(old, vault_dir);
    auto file = read_listing_file(vault_dir);
    if (!file) return;
    struct Filed {
        ListingFile file;
        std::unique_ptr<KeptPage[]> pages;
    };
    auto filed = std::make_shared<Filed>();
    const std::size_t n = file->records.size();
    filed->pages = std::make_unique<KeptPage[]>(n);
    filed->file = std::move(*file);
    kept.files.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const ListingFileRecord& r = filed->file.records[i];
        if (std::max(r.stamp.mtime_ns, r.stamp.ctime_ns) > filed->file.written_ns - kListingFileRacyNs) continue;
        filed->pages[i].set_from_file(r);
        KeptFile f;
        f.stamp = r.stamp;
        f.page = std::shared_ptr<const KeptPage>(filed, &filed->pages[i]);
        f.read = f.stamp_proves = true;
        if (kept.files.try_emplace(std::string(r.path), std::move(f)).second) ++kept.from_file;
    }
}

// A walked file in one listing: its stamp before it was read, and what it is.
struct FileSeen {
    base::FileStamp stamp;
    bool stamped = false;  // the stamp was taken
    bool read = false;     // the file was read, `page` is what it held
    bool proven = false;   // the stamp stands for `page`, to be kept
    bool one_link = false;
    std::shared_ptr<const KeptPage> page;  // of a file read; one found unchanged has it in `kept`
    KeptEntry* kept = nullptr;             // the place it was found unchanged in
};
// Made for every file at every listing: no allocation of its own.
template <>
constexpr bool kInSlot<FileSeen> = true;

// The files of the last listings of a few vault folders, each taken by a listing while it runs
// (another one of the same folder meanwhile waits for it) and put back with what it proved.
class KeptListings {
public:
    static constexpr std::size_t kVaults = 4;

    struct Taken {
        KeptFiles files;
        std::uint64_t generation = 0;
    };
    // Waits for a listing of the same folder under way: what it reads is then used, not read twice.
    Taken take(const std::string& vault) {
        std::unique_lock lock(mutex_);
        listed_.wait(lock, [&] { return std::ranges::find(running_, vault) == running_.end(); });
        running_.push_back(vault);
        Taken out{{}, generation_};
        for (auto it = vaults_.begin(); it != vaults_.end(); ++it) {
            if (it->first != vault) continue;
            out.files = std::move(it->second);
            vaults_.erase(it);
            break;
        }
        return out;
    }
    void keep(const std::string& vault, Taken taken) {
        std::list<std::pair<std::string, KeptFiles>> gone;
        std::lock_guard lock(mutex_);
        // A drop since the take: what that listing read is not kept past it.
        if (taken.generation != generation_) return;
        for (auto it = vaults_.begin(); it != vaults_.end();) {
            const auto at = it++;
            if (at->first == vault) gone.splice(gone.end(), vaults_, at);
        }
        vaults_.emplace_front(vault, std::move(taken.files));
        while (vaults_.size() > kVaults) gone.splice(gone.end(), vaults_, std::prev(vaults_.end()));
    }
    // The listing that took the folder has ended, whether it kept anything or not.
    void release(const std::string& vault) {
        {
            std::lock_guard lock(mutex_);
            if (auto it = std::ranges::find(running_, vault); it != running_.end()) running_.erase(it);
        }
        listed_.notify_all();
    }
    std::size_t size(const std::string& vault) {
        std::lock_guard lock(mutex_);
        for (const auto& [dir, kept] : vaults_)
            if (dir == vault)
                return static_cast<std::size_t>(
                    std::ranges::count_if(kept.files, [](const auto& f) { return f.second.read; }));
        return 0;
    }
    ListingCheck last_check(const std::string& vault) {
        std::lock_guard lock(mutex_);
        for (const auto& [dir, kept] : vaults_)
            if (dir == vault) return kept.last_check;
        return ListingCheck::none;
    }
    void drop() {
        std::list<std::pair<std::string, KeptFiles>> gone;
        {
            std::lock_guard lock(mutex_);
            ++generation_;
            gone.swap(vaults_);
        }
        for (auto& [vault, kept] : gone) listing_files().write_if_changed(vault, kept);
    }
    std::size_t from_file(const std::string& vault) {
        std::lock_guard lock(mutex_);
        for (const auto& [dir, kept] : vaults_)
            if (dir == vault) return kept.from_file;
        return 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable listed_;
    std::uint64_t generation_ = 0;
    std::list<std::pair<std::string, KeptFiles>> vaults_;  // last listed first
    std::vector<std::string> running_;                     // the folders a listing has taken
};

KeptListings& kept_listings() {
    // Never destroyed: a listing on another thread may still end while the program exits.
    static KeptListings* const kept = new KeptListings;
    return *kept;
}

// The watch being set up by a listing that walks everything: each folder is watched before its
// entries are read, so whatever changes after the walk saw it is reported.
struct WatchBuild {
    std::unique_ptr<VaultWatch> watch;
    bool complete = true;  // every folder walked is watched, on the vault folder's device
};

// A listing pass's file systems by device, whether their stamps are their own.
struct StampPass {
    KeptFiles* kept = nullptr;
    bool json = false;  // the reply texts are wanted, written on the threads that find the pages
    std::int64_t began_ns = 0;
    std::vector<std::pair<dev_t, bool>> own;
};

bool stat_walked(const PageTree::Folder& folder, const PageTree::File& file, struct ::stat& st) {
    if (folder.fd >= 0) return ::fstatat(folder.fd, file.name.c_str(), &st, 0) == 0;
    return ::stat((folder.path / file.name).c_str(), &st) == 0;
}

bool stamps_own_on(StampPass& pass, const PageTree::Folder& folder, const PageTree::File& file, dev_t dev) {
    for (const auto& [d, own] : pass.own)
        if (d == dev) return own;
    // Asked of the file itself, with the device its open shows, so the answer belongs to that device.
    const int fd = folder.fd >= 0 ? ::openat(folder.fd, file.name.c_str(), O_PATH | O_CLOEXEC)
                                  : ::open((folder.path / file.name).c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    struct ::stat st {};
    if (::fstat(fd, &st) == 0) pass.own.emplace_back(st.st_dev, base::file_stamps_are_own(fd));
    ::close(fd);
    for (const auto& [d, own] : pass.own)
        if (d == dev) return own;
    return false;
}

// Whether a kept page serves a pass: an entries pass needs the entry, not only its text.
bool serves(const KeptFile& f, bool json) {
    return !f.page || json || f.page->has_entry();
}

// The kept entry when the file's stamp is the one it was kept with; otherwise the file is read.
bool want_unkept(StampPass& pass, const PageTree::Folder& folder, const PageTree::File& file, Slot<FileSeen>& slot) {
    FileSeen seen;
    struct ::stat st {};
    const auto it = pass.kept->files.find(file.relative);
    // Nothing kept to compare with: the file is read, and its stamp taken after (take_read).
    if (it == pass.kept->files.end()) {
        fill(slot, std::move(seen));
        return true;
    }
    if (stat_walked(folder, file, st)) {
        seen.stamp = base::file_stamp_of(st);
        seen.stamped = true;
        seen.one_link = st.st_nlink == 1;
        if (it->second.read && it->second.stamp_proves && it->second.stamp == seen.stamp &&
            serves(it->second, pass.json)) {
            // Its page stays where it is kept: a copy of the pointer from every thread would
            // queue them all on the count of one block of pages.
            seen.read = seen.proven = true;
            seen.kept = &*it;
            if (pass.json && it->second.page) (void)it->second.page->json();
        }
    }
    const bool read = !seen.proven;
    fill(slot, std::move(seen));
    return read;
}

// What a page file's text gives, kept when the stamp before the read is settled, still the
// same after it, and of a file system whose stamps can be trusted: read_file_stamped's rules.
void take_read(StampPass& pass, const PageTree::Folder& folder, const PageTree::File& file,
               std::optional<std::string>& text, Slot<FileSeen>& slot) {
    FileSeen& seen = *slot;
    if (!text) return;
    seen.read = true;
    seen.page = kept_page_of(file.relative, *text, pass.json);
    struct ::stat after {};
    if (!stat_walked(folder, file, after)) return;
    // With no stamp before the read, one after it that settled before the listing began stands
    // for the text too: any change since, a rename into the name included, would show in it.
    const bool before = seen.stamped;
    if (!before) {
        seen.stamp = base::file_stamp_of(after);
        seen.stamped = true;
        seen.one_link = after.st_nlink == 1;
    }
    seen.proven = static_cast<std::int64_t>(text->size()) == seen.stamp.size && S_ISREG(seen.stamp.mode) &&
                  base::file_stamp_settled(seen.stamp, pass.began_ns) &&
                  stamps_own_on(pass, folder, file, seen.stamp.dev) &&
                  (!before || base::file_stamp_of(after) == seen.stamp);
}

// A watch for the walk to set up, where the vault's file system reports every change.
WatchBuild start_watch(const fs::path& vault_dir) {
    WatchBuild build;
    build.complete = false;
    if (!platform::TreeWatcher::reports_all_changes(vault_dir)) return build;
    struct ::stat st {};
    auto watcher = platform::TreeWatcher::create();
    if (!watcher || ::stat(vault_dir.c_str(), &st) != 0) return build;
    build.watch = std::make_unique<VaultWatch>(std::move(*watcher));
    build.watch->dev = st.st_dev;
    build.watch->ino = st.st_ino;
    build.complete = true;
    return build;
}

// Watches a folder the walk opened, before its entries are read. The watch must be of that very
// folder, on the vault's device.
void watch_folder(WatchBuild& build, const fs::path& vault_dir, std::uint32_t folder, const std::string& relative,
                  int fd) {
    if (!build.complete) return;
    VaultWatch& w = *build.watch;
    const fs::path path = relative.empty() ? vault_dir : vault_dir / relative;
    struct ::stat opened {
    }, named{};
    auto wd = w.watcher.watch(path);
    if (!wd || ::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
        opened.st_dev != named.st_dev || opened.st_dev != w.dev || folder != w.folders.size()) {
        build.complete = false;
        return;
    }
    w.folder_of[*wd] = folder;
    w.folders.push_back({path, relative, opened.st_ino, {}});
}

// Those of the watched files the watch cannot answer for; the others get `watched`.
bool watch_answers(const VaultWatch& w, const FileSeen& seen, bool link) {
    return !link && seen.one_link && seen.stamp.dev == w.dev && S_ISREG(seen.stamp.mode);
}

// The watched listing reads one file after another; more changes than this go to the listing
// that walks everything, on its threads.
constexpr std::size_t kMostWatchedReads = 512;

// A file the watched listing looks at again: stat, and read unless it was read and its kept
// stamp proves it.
void recheck(const VaultWatch& w, KeptEntry& e, bool json, std::int64_t began) {
    KeptFile& f = e.second;
    const fs::path file = w.folders.front().path / e.first;
    struct ::stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        f = KeptFile{};
        return;
    }
    const base::FileStamp stamp = base::file_stamp_of(st);
    if (f.read && f.stamp_proves && f.stamp == stamp && serves(f, json)) return;
    f.read = f.stamp_proves = false;
    f.page = nullptr;
    f.stamp = stamp;
    // A link's target may lie in a folder that is not its own.
    f.watched = st.st_nlink == 1 && st.st_dev == w.dev && S_ISREG(st.st_mode) && !fs::is_symlink(file);
    if (!S_ISREG(st.st_mode)) return;
    auto text = read_utf8(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!text) return;
    f.read = true;
    f.page = kept_page_of(e.first, *text, json);
    const int fd = ::open(file.c_str(), O_PATH | O_CLOEXEC);
    struct ::stat after {};
    f.stamp_proves = static_cast<std::int64_t>(text->size()) == stamp.size && base::file_stamp_settled(stamp, began) &&
                     fd >= 0 && base::file_stamps_are_own(fd) && ::fstat(fd, &after) == 0 &&
                     base::file_stamp_of(after) == stamp;
    if (fd >= 0) ::close(fd);
}

// The listing under the vault's watch: only the files it reported, those it cannot answer for
// and those never read are looked at. False when the watch cannot tell what changed (lost
// events, a folder made, moved or removed, the vault folder replaced): the caller then walks
// everything and sets up a new watch. The watch then holds the listing's pages and order.
bool watched_listing(KeptFiles& kept, const fs::path& vault_dir, bool json, std::int64_t began) {
    if (!kept.watch) return false;
    VaultWatch& w = *kept.watch;
    const auto give_up = [&] {
        kept.watch.reset();
        return false;
    };
    struct ::stat vst {};
    if (::stat(vault_dir.c_str(), &vst) != 0 || vst.st_dev != w.dev || vst.st_ino != w.ino) return give_up();
    auto events = w.watcher.drain();
    if (!events) return give_up();
    std::vector<std::pair<std::uint32_t, std::string>> named;
    bool lost = false;
    for (auto& e : *events) {
        const auto at = w.folder_of.find(e.folder);
        if (e.overflow || e.on_self || e.name.empty() || at == w.folder_of.end()) {
            lost = true;
            continue;
        }
        if (e.name.front() == '.' || e.name == "_media") continue;
        if (e.is_folder) {
            lost = true;
            continue;
        }
        if (!is_page_file_name(e.name)) continue;
        named.emplace_back(at->second, std::move(e.name));
    }
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    // What the watch named is read again whichever listing comes next: its stamp may not show it.
    for (const auto& [folder, name] : named) {
        const std::string& rel = w.folders[folder].relative;
        if (auto it = kept.files.find(rel.empty() ? name : rel + "/" + name); it != kept.files.end())
            it->second.read = false;
    }
    if (lost || named.size() > kMostWatchedReads) return give_up();

    const std::uint64_t listing = ++kept.listings;
    std::vector<KeptEntry*> look;  // to stat, and read where the stamp does not prove it
    std::error_code ec;
    std::optional<fs::path> root;
    for (std::size_t i = 0; i < named.size();) {
        const std::uint32_t at = named[i].first;
        std::size_t end = i;
        while (end < named.size() && named[end].first == at) ++end;
        VaultWatch::Folder& folder = w.folders[at];
        // The folder's entries as the walk would find them now, in its order.
        const int fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct ::stat fst {};
        if (fd < 0 || ::fstat(fd, &fst) != 0 || fst.st_ino != folder.ino || fst.st_dev != w.dev) {
            if (fd >= 0) ::close(fd);
            return give_up();
        }
        if (!root) root = fs::canonical(vault_dir, ec);
        if (ec) {
            ::close(fd);
            return give_up();
        }
        std::vector<KeptEntry*> files;
        read_page_folder(
            fd, folder.path, folder.relative, *root,
            [&](std::string_view name, std::string rel, bool link) {
                auto [it, fresh] = kept.files.try_emplace(std::move(rel));
                it->second.listing = listing;
                // By the name as listed: one that is not UTF-8 shows otherwise in its path.
                if (std::binary_search(named.begin() + static_cast<std::ptrdiff_t>(i),
                                       named.begin() + static_cast<std::ptrdiff_t>(end),
                                       std::pair{at, std::string(name)}))
                    it->second.read = false;
                if (fresh || link || !it->second.watched || !it->second.read) look.push_back(&*it);
                files.push_back(&*it);
            },
            [](std::string_view, std::string) {});
        ::close(fd);
        // The files gone from the folder are let go.
        for (KeptEntry* e : folder.files)
            if (e->second.listing != listing) kept.files.erase(kept.files.find(e->first));
        folder.files = std::move(files);
        i = end;
    }
    for (const std::string& rel : w.unwatched)
        if (auto it = kept.files.find(rel); it != kept.files.end()) look.push_back(&*it);
    // An entries listing after the reply's: the pages kept as text alone are read for their entries.
    if (!json)
        for (const VaultWatch::Folder& folder : w.folders)
            for (KeptEntry* e : folder.files)
                if (e->second.page && !e->second.page->has_entry()) look.push_back(e);
    std::sort(look.begin(), look.end());
    look.erase(std::unique(look.begin(), look.end()), look.end());
    if (look.size() > kMostWatchedReads) return give_up();
    bool changed = !named.empty();
    w.unwatched.clear();
    for (KeptEntry* e : look) {
        const auto before = e->second.page;
        const bool was_read = e->second.read;
        recheck(w, *e, json, began);
        if (!was_read || e->second.page != before) changed = true;
        if (!e->second.watched || !e->second.read) w.unwatched.push_back(e->first);
    }
    if (changed) {
        kept.changed = true;
        w.pages.clear();
        for (const VaultWatch::Folder& folder : w.folders)
            for (const KeptEntry* e : folder.files) w.pages.push_back(e->second.page.get());
        w.order = listing_order(w.pages, [](const KeptPage& p) { return p.key; });
    }
    return true;
}

// The listing's pages in its order, through the kept listing of the vault folder: under its
// watch, only what the watch reported; else every file is stat'ed and only those whose stamps
// changed, or never proved anything, are read. `make` gives the result of them.
template <class Make>
auto kept_listing(const fs::path& vault_dir, bool json, Make make) {
    const std::string vault = vault_dir.native();
    auto taken = kept_listings().take(vault);
    const auto release = [](const std::string* v) { kept_listings().release(*v); };
    const std::unique_ptr<const std::string, decltype(release)> ended(&vault, release);
    KeptFiles& kept = taken.files;
    // The first listing since the program started or the vault was locked.
    if (kept.listings == 0 && kept.files.empty()) take_listing_file(kept, vault_dir);
    const std::int64_t began = base::file_stamp_clock_ns();
    if (watched_listing(kept, vault_dir, json, began)) {
        kept.last_check = ListingCheck::watched;
        auto out = make(kept.watch->pages, kept.watch->order);
        kept_listings().keep(vault, std::move(taken));
        return out;
    }
    WatchBuild build = start_watch(vault_dir);
    const auto want = [&](StampPass& pass, const PageTree::Folder& folder, const PageTree::File& file,
                          Slot<FileSeen>& slot) {
        pass.kept = &kept;
        pass.json = json;
        pass.began_ns = began;
        return want_unkept(pass, folder, file, slot);
    };
    const auto opened = [&](std::uint32_t folder, const std::string& relative, int fd) {
        watch_folder(build, vault_dir, folder, relative, fd);
    };
    // The listing's pages and order, `make` given them once the walk's tree and slots are let go.
    struct Listed {
        std::vector<const KeptPage*> pages;
        std::vector<std::uint32_t> order;
        std::vector<std::shared_ptr<const KeptPage>> unkept;  // pages read but not kept: held for `make`
    };
    std::optional<Listed> listed = walk_and_read<FileSeen, StampPass>(
        vault_dir, want, take_read,
        [&](PageTree& tree, std::deque<Slot<FileSeen>>& slots) -> std::optional<Listed> {
            const std::uint64_t listing = ++kept.listings;
            const bool watching = build.complete && build.watch->folders.size() == tree.folders.size();
            std::size_t marked = 0;
            const auto mark = [&](KeptFile& f) {
                if (f.listing != listing) ++marked;
                f.listing = listing;
            };
            std::vector<const KeptPage*> pages;
            pages.reserve(slots.size());
            std::vector<KeptEntry*> entries(watching ? slots.size() : 0);
            std::vector<std::string> unwatched;
            std::vector<std::shared_ptr<const KeptPage>> unkept;
            // Grown once: rehashing a hundred thousand scattered nodes as they come costs more than the lookups.
            kept.files.reserve(slots.size());
            for (std::size_t i = 0; i < slots.size(); ++i) {
                // Each page read moves to where it is kept: a count taken and let go again for each
                // would wait on a hundred thousand lines the readers' cores hold.
                auto& seen = slots[i];
                pages.push_back(!seen ? nullptr : seen->kept ? seen->kept->second.page.get() : seen->page.get());
                if (seen && seen->read && !seen->kept) kept.changed = true;
                // Under a watch every file walked is kept, to be read again when not proven.
                if (seen && !seen->proven && !watching && seen->page) unkept.push_back(std::move(seen->page));
                if (!seen || (!seen->proven && !watching)) continue;
                PageTree::File& file = tree.files[i];
                // The walk's path moves into the kept listing: a copy of each is as many allocations.
                KeptEntry& e = seen->kept ? *seen->kept : *kept.files.try_emplace(std::move(file.relative)).first;
                KeptFile& f = e.second;
                if (!seen->kept) {
                    f.stamp = seen->stamp;
                    f.page = std::move(seen->page);
                    f.read = seen->read && seen->stamped;
                    f.stamp_proves = seen->proven;
                }
                f.watched = watching && seen->stamped && watch_answers(*build.watch, *seen, file.link);
                mark(f);
                if (watching) {
                    entries[i] = &e;
                    if (!f.watched || !f.read) unwatched.push_back(e.first);
                }
            }
            auto order = listing_order(pages, [](const KeptPage& p) { return p.key; });
            // Only files this walk found are kept for the next one.
            if (marked != kept.files.size()) {
                std::erase_if(kept.files, [&](const auto& f) { return f.second.listing != listing; });
                kept.changed = true;
            }
            listing_files().write_if_changed(vault, kept);
            kept.watch.reset();
            kept.last_check = ListingCheck::walked;
            if (watching) {
                VaultWatch& w = *build.watch;
                for (std::size_t i = 0; i < slots.size(); ++i)
                    w.folders[tree.files[i].folder].files.push_back(entries[i]);
                w.unwatched = std::move(unwatched);
                w.pages = std::move(pages);
                w.order = std::move(order);
                kept.watch = std::move(build.watch);
                return std::nullopt;
            }
            return Listed{std::move(pages), std::move(order), std::move(unkept)};
        },
        opened);
    // Made before the listing is put back: a drop meanwhile would let go of its pages.
    auto out = listed ? make(listed->pages, listed->order) : make(kept.watch->pages, kept.watch->order);
    listed.reset();
    kept_listings().keep(vault, std::move(taken));
    return out;
}

// `make` of the folder's listing as the run before kept it, taken from its listing file and not
// yet proven by a listing of this run; none without one. No file is looked at beyond that file.
template <class Make>
auto unproven_listing(const fs::path& vault_dir, Make make)
    -> std::optional<std::invoke_result_t<Make, const KeptFileMap&>> {
    const std::string vault = vault_dir.native();
    auto taken = kept_listings().take(vault);
    const auto release = [](const std::string* v) { kept_listings().release(*v); };
    const std::unique_ptr<const std::string, decltype(release)> ended(&vault, release);
    KeptFiles& kept = taken.files;
    const bool fresh = kept.listings == 0;
    if (fresh && kept.files.empty()) take_listing_file(kept, vault_dir);
    // Nothing was kept, nor taken from a file: nothing to put back.
    if (fresh && kept.files.empty()) return std::nullopt;
    std::optional<std::invoke_result_t<Make, const KeptFileMap&>> out;
    if (fresh) out = make(kept.files);
    kept_listings().keep(vault, std::move(taken));
    return out;
}

// `work(from, to)` over [0, n) in shares of at least `least`, on up to eight threads, this one
// among them.
template <class Work>
void in_shares(std::size_t n, std::size_t least, Work work) {
    const std::size_t threads = std::min(
        {platform::usable_cpus(), std::size_t{8}, std::max<std::size_t>(1, n / std::max<std::size_t>(1, least))});
    const std::size_t share = (n + threads - 1) / threads;
    platform::on_threads(threads, [&](std::size_t t) { work(std::min(n, t * share), std::min(n, (t + 1) * share)); });
}

// The entry the listing's order gives `ahead` places on, asked of the memory before it is read: a
// hundred thousand entries lie scattered far beyond the caches, each a wait on its own otherwise.
template <class Entries>
void prefetch_entry(const Entries& entries, const std::vector<std::uint32_t>& order, std::size_t ahead) {
    constexpr std::size_t kLine = 64;
    if (ahead >= order.size()) return;
    const auto* entry = reinterpret_cast<const char*>(&*entries[order[ahead]]);
    for (std::size_t at = 0; at < sizeof(*entries[order[ahead]]); at += kLine) __builtin_prefetch(entry + at);
}
constexpr std::size_t kPrefetchAhead = 24;

// The reply's array of the entries' texts in the listing's order, measured and copied into place
// on a few threads: at a hundred thousand pages one thread's copies are most of a repeated listing.
template <class Entries>
std::string json_array(const Entries& entries, const std::vector<std::uint32_t>& order) {
    if (order.empty()) return "[]";
    // Each entry's place: its size (and the comma after it, or the ']') summed over those before.
    std::vector<std::size_t> at(order.size() + 1);
    in_shares(order.size(), 2048, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            prefetch_entry(entries, order, i + kPrefetchAhead);
            at[i + 1] = entries[order[i]]->json().size() + 1;
        }
    });
    at[0] = 1;
    for (std::size_t i = 1; i < at.size(); ++i) at[i] += at[i - 1];
    const std::size_t size = at.back();
    std::string out;
    // Room for the transport's wrapping too, so the text is never moved while it grows; reserved
    // before resize_and_overwrite, which in GCC 12's library miscounts a string it grows.
    out.reserve(size + 32);
    out.resize_and_overwrite(size, [&](char* p, std::size_t n) {
        p[0] = '[';
        in_shares(order.size(), 2048, [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                prefetch_entry(entries, order, i + kPrefetchAhead);
                const std::string_view json = entries[order[i]]->json();
                std::memcpy(p + at[i], json.data(), json.size());
                p[at[i] + json.size()] = i + 1 == order.size() ? ']' : ',';
            }
        });
        return n;
    });
    return out;
}

// The same array given to `piece` a block at a time, each block written in one buffer that is
// used again: the reply is never held whole.
template <class Entries>
void write_json_array(const Entries& entries, const std::vector<std::uint32_t>& order,
                      const std::function<void(std::string_view)>& piece) {
    constexpr std::size_t kBlock = 256 * 1024;
    std::string block;
    block.reserve(kBlock);
    block += '[';
    for (std::size_t i = 0; i < order.size(); ++i) {
        prefetch_entry(entries, order, i + kPrefetchAhead);
        const std::string_view json = entries[order[i]]->json();
        if (block.size() + json.size() >= kBlock) {
            piece(block);
            block.clear();
        }
        block += json;
        if (i + 1 < order.size()) block += ',';
    }
    block += ']';
    piece(block);
}

// The side bar's first screen out of the whole listing: the first `rows` pages of the pinned ones
// and of each folder (archived ones left out, as the side bar holds them apart), each page once
// and in the listing's order, with every folder's count and the archived ones'.
template <class Entries>
std::string first_rows_json(const Entries& entries, const std::vector<std::uint32_t>& order, std::size_t rows) {
    struct Folder {
        std::size_t listed = 0, taken = 0;
    };
    std::unordered_map<std::string_view, Folder> folders;
    std::vector<std::string_view> folder_order;  // as first met, so the reply is the same each time
    std::size_t pinned = 0, archived = 0;
    std::string out = R"({"pages":[)";
    bool first = true;
    constexpr std::size_t kTextAhead = kPrefetchAhead / 2;  // its entry asked for already
    for (std::size_t i = 0; i < order.size(); ++i) {
        prefetch_entry(entries, order, i + kPrefetchAhead);
        if (i + kTextAhead < order.size()) __builtin_prefetch(entries[order[i + kTextAhead]]->json().data());
        const std::uint32_t at = order[i];
        const std::string_view json = entries[at]->json();
        const ListedPlace place = listed_place_of(json);
        if (place.archived) {
            ++archived;
            continue;
        }
        auto [it, fresh] = folders.try_emplace(place.folder);
        if (fresh) folder_order.push_back(place.folder);
        Folder& f = it->second;
        ++f.listed;
        bool take = f.taken < rows;
        f.taken += take;
        if (entries[at]->key.pinned && pinned < rows) {
            ++pinned;
            take = true;
        }
        if (!take) continue;
        if (!first) out += ',';
        first = false;
        out += json;
    }
    out += R"(],"folders":{)";
    for (std::size_t i = 0; i < folder_order.size(); ++i) {
        if (i) out += ',';
        out += folder_order[i];
        out += ':';
        out += std::to_string(folders[folder_order[i]].listed);
    }
    out += R"(},"archived":)";
    out += std::to_string(archived);
    out += '}';
    return out;
}

std::vector<PageListEntry> sorted_listing(std::vector<PageListEntry*> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const PageListEntry* x, const PageListEntry* y) {
        const PageMeta& a = x->meta;
        const PageMeta& b = y->meta;
        if (a.pinned != b.pinned) return a.pinned;
        return a.updated_at > b.updated_at;
    });
    std::vector<PageListEntry> out;
    out.reserve(entries.size());
    for (PageListEntry* e : entries) out.push_back(std::move(*e));
    return out;
}

}  // namespace
}  // namespace listing_detail

std::vector<Page> load_all_pages(const fs::path& vault_dir) {
    const auto load = [](listing_detail::NoPassState&, const PageTree::File& file, std::string text) {
        return listing_detail::page_of(text, file.relative);
    };
    return listing_detail::walk_and_load<Page>(vault_dir, load, [](auto& slots) {
        std::vector<Page> out;
        out.reserve(slots.size());
        for (auto& s : slots)
            if (s) out.push_back(std::move(*s));
        return out;
    });
}

void for_each_page(const fs::path& vault_dir, const std::function<void(const Page&)>& visit) {
    walk_page_files(vault_dir, [&](const WalkedFile& f) {
        if (const auto page = listing_detail::load_walked_file_reference(f)) visit(*page);
    });
}

std::vector<PageListEntry> list_vault_pages(const fs::path& vault_dir) {
    return listing_detail::kept_listing(vault_dir, false, [](const auto& pages, const auto& order) {
        // The copies, most of a listing that read nothing, made on a few threads.
        std::vector<PageListEntry> out(order.size());
        listing_detail::in_shares(order.size(), 2048, [&](std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to; ++k) out[k] = pages[order[k]]->entry();
        });
        return out;
    });
}

std::string list_vault_pages_json(const fs::path& vault_dir) {
    return listing_detail::kept_listing(
        vault_dir, true, [](const auto& pages, const auto& order) { return listing_detail::json_array(pages, order); });
}

void write_vault_pages_json(const fs::path& vault_dir, const std::function<void(std::string_view)>& piece) {
    listing_detail::kept_listing(vault_dir, true, [&](const auto& pages, const auto& order) {
        listing_detail::write_json_array(pages, order, piece);
        return 0;
    });
}

std::string list_vault_pages_first_json(const fs::path& vault_dir, std::size_t rows) {
    const auto first_rows = [rows](const auto& pages, const auto& order) {
        return listing_detail::first_rows_json(pages, order, rows);
    };
    // The stat of every file that proves a kept listing is most of the first listing: the first
    // screen is the run before's, and the whole list asked next proves it.
    auto unproven = listing_detail::unproven_listing(vault_dir, [&](const listing_detail::KeptFileMap& files) {
        // Sorted by a compact key of each page, read from the scattered pages once, not at every
        // comparison; ties, which a walk would break by its order, by path.
        struct Sorted {
            listing_detail::SortKey key;
            const listing_detail::KeptEntry* entry;
        };
        std::vector<Sorted> kept;
        kept.reserve(files.size());
        for (const auto& e : files)
            if (e.second.page) kept.push_back({e.second.page->key, &e});
        std::ranges::sort(kept, [](const Sorted& x, const Sorted& y) {
            const auto c = listing_detail::listed_order(x.key, y.key);
            return c != 0 ? c < 0 : x.entry->first < y.entry->first;
        });
        std::vector<const listing_detail::KeptPage*> pages(kept.size());
        std::vector<std::uint32_t> order(kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
            pages[i] = kept[i].entry->second.page.get();
            order[i] = static_cast<std::uint32_t>(i);
        }
        return first_rows(pages, order);
    });
    if (unproven) return std::move(*unproven);
    return listing_detail::kept_listing(vault_dir, true, first_rows);
}

void read_listing_ahead(const fs::path& vault_dir) {
    // A listing kept from the run before is only read: the first rows come from it, before the
    // whole list proves it.
    if (listing_detail::unproven_listing(vault_dir, [](const auto&) { return 0; })) return;
    listing_detail::kept_listing(vault_dir, true, [](const auto&, const auto&) { return 0; });
}

std::vector<std::string> list_vault_tags(const fs::path& vault_dir) {
    // The reply's pass: it keeps each page's tags beside its text, so the tags asked for after
    // the page list take none of the files again.
    return listing_detail::kept_listing(vault_dir, true, [](const auto& pages, const auto& order) {
        std::set<std::string, std::less<>> tags;
        for (const std::uint32_t at : order)
            pages[at]->for_each_tag([&](std::string_view t) {
                if (!tags.contains(t)) tags.emplace(t);
            });
        return std::vector<std::string>(tags.begin(), tags.end());
    });
}

void drop_kept_listings() {
    listing_detail::kept_listings().drop();
}

void keep_listings_in_vaults(const fs::path& old_dir) {
    listing_detail::listing_files().keep(true, old_dir);
}

void keep_listings_in_vaults() {
    auto cache = platform::cache_home();
    keep_listings_in_vaults(cache ? *cache / "nuvrel" : fs::path());
}

void keep_no_listings() {
    listing_detail::listing_files().keep(false, {});
}

void wait_for_listing_files() {
    listing_detail::listing_files().wait();
}

std::size_t listing_file_pages(const fs::path& vault_dir) {
    return listing_detail::kept_listings().from_file(vault_dir.native());
}

std::size_t kept_listing_size(const fs::path& vault_dir) {
    return listing_detail::kept_listings().size(vault_dir.native());
}

ListingCheck last_listing_check(const fs::path& vault_dir) {
    return listing_detail::kept_listings().last_check(vault_dir.native());
}

std::vector<PageListEntry> list_vault_pages_unkept(const fs::path& vault_dir) {
    const auto load = [](listing_detail::NoPassState&, const PageTree::File& file, std::string text) {
        return listing_detail::list_entry_of(file.relative, text);
    };
    return listing_detail::walk_and_load<PageListEntry>(
        vault_dir, load, [](const auto& slots) { return listing_detail::sorted_listing_by_keys(slots); });
}

std::string list_vault_pages_json_unkept(const fs::path& vault_dir) {
    using listing_detail::EntryTexts;
    using listing_detail::WrittenEntry;
    // Each entry is written on the reading thread while its front matter is still in that core's
    // cache: only the texts cross threads.
    const auto load = [](EntryTexts& texts, const PageTree::File& file, std::string text) {
        return listing_detail::write_entry_of(texts, file.relative, text);
    };
    return listing_detail::walk_and_load<WrittenEntry, EntryTexts>(vault_dir, load, [](const auto& slots) {
        const auto order = listing_detail::listing_order(slots, [](const WrittenEntry& e) { return e.key; });
        return listing_detail::json_array(slots, order);
    });
}

std::vector<PageListEntry> list_vault_pages_reference(const fs::path& vault_dir) {
    std::vector<PageListEntry> entries;
    for (const WalkedFile& file : listing_detail::walk_all_reference(vault_dir)) {
        auto p = listing_detail::load_walked_file_reference(file);
        if (!p) continue;
        std::string snippet = p->meta.encrypted ? std::string("[Encrypted page]") : page_preview_reference(p->content);
        entries.push_back(PageListEntry{std::move(p->meta), std::move(p->path), std::move(snippet)});
    }
    std::vector<PageListEntry*> order;
    for (auto& e : entries) order.push_back(&e);
    return listing_detail::sorted_listing(std::move(order));
}

std::string page_preview(std::string_view body) {
    if (base::utf8::trim(body).starts_with("enc:v1:")) return "[Encrypted page]";
    if (auto quick = listing_detail::preview_before_secrets(body)) return std::move(*quick);
    return page_preview_reference(body);
}

std::string page_preview_reference(std::string_view body) {
    if (base::utf8::trim(body).starts_with("enc:v1:")) return "[Encrypted page]";
    // The lists are shown to every client, so a snippet hides what redaction hides.
    const auto lines = walk_body(body);
    const auto roles = hidden_regions(lines);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (roles[i] == HiddenRole::Opening) {
            out += "[secret] ";
            continue;
        }
        if (roles[i] != HiddenRole::Visible) continue;
        const std::string_view t = base::utf8::trim(lines[i].text);
        if (t.empty()) continue;
        if (!out.empty()) out.push_back(' ');
        out.append(t);
        if (out.size() >= listing_detail::kPreviewMax) {
            out.resize(base::utf8::truncate(out, listing_detail::kPreviewMax).size());
            break;
        }
    }
    return out;
}

}  // namespace nuvrel::pages
