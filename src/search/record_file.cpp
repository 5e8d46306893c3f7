#include "search/record_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "base/random.hpp"
#include "search/xapian_index.hpp"

namespace nuvrel::search {
namespace fs = std::filesystem;

// Two files: "records-<hex>.log", the records one after another, each behind its document, length
// and check, only ever added to; and "records.map", replaced whole at each write, naming the log,
// the database and revision it belongs to, and where each document's record lies.
//
// map:   magic[8] revision[8] log_length[8] count[8] uuid[40] log_id[16] (docid[4] length[4] offset[8])*count
//        check[8]
// entry: docid[4] length[4] check[8] record[length]
// Numbers are little-endian; a check is record_check of the bytes it follows.
namespace {

constexpr std::string_view kMapName = "records.map";
constexpr std::string_view kLogPrefix = "records-";
constexpr std::string_view kLogSuffix = ".log";
constexpr std::string_view kMagic = "NVRECS01";
constexpr std::size_t kUuidBytes = 40;
constexpr std::size_t kLogIdBytes = 16;
constexpr std::size_t kMapHeaderBytes = 8 + 8 + 8 + 8 + kUuidBytes + kLogIdBytes;
constexpr std::size_t kMapEntryBytes = 16;
constexpr std::size_t kEntryHeaderBytes = 16;
// A log grown past twice its live records (and past this) is written anew with those alone.
constexpr std::uint64_t kCompactFrom = 1 << 20;
// Records go to the log in pieces of about this size.
constexpr std::size_t kFlushBytes = 1 << 20;

void put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
std::uint64_t get64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
std::uint32_t get32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

std::string log_file_name(std::string_view id) {
    std::string n(kLogPrefix);
    n += id;
    n += kLogSuffix;
    return n;
}

bool is_log_id(std::string_view id) {
    return id.size() == kLogIdBytes &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool write_exactly(int fd, const char* at, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        const ssize_t put = ::pwrite(fd, at, n, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        at += put;
        n -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

void append_entry(std::string& out, Xapian::docid id, std::string_view record) {
    put32(out, id);
    put32(out, static_cast<std::uint32_t>(record.size()));
    put64(out, record_check(record));
    out.append(record);
}

// The logs of the folder other than `keep`, and maps never put in place: left by earlier writes,
// or by one that a crash cut short.
void remove_leftovers(const fs::path& folder, std::string_view keep) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool old_log = name.starts_with(kLogPrefix) && name.ends_with(kLogSuffix) && name != keep;
        const bool old_map = name.starts_with(std::string(kMapName) + ".") && name.ends_with(".tmp");
        if (old_log || old_map) ::unlink(it->path().c_str());
    }
}

// Whether a map's header names this database and revision.
bool header_names(std::string_view header, std::string_view uuid, Xapian::rev revision) {
    if (header.size() < kMapHeaderBytes || header.substr(0, 8) != kMagic || get64(header.data() + 8) != revision)
        return false;
    const std::string_view held = header.substr(32, kUuidBytes);
    return held.substr(0, held.find('\0')) == uuid;
}

}  // namespace

// A 64-bit check of the bytes, for what a crash or a damaged disk leaves: four lanes of multiply
// and rotate, each a bijection of its word, so a change of any one word always shows. Several
// times quicker than SipHash, which a search would spend more on than on reading the records.
std::uint64_t record_check(std::string_view s) noexcept {
    constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ULL;
    auto word = [&](std::size_t at) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + at, sizeof w);
        return w;
    };
    auto step = [](std::uint64_t h, std::uint64_t w) { return std::rotl((h ^ w) * kMul, 31); };
    // Four lanes in four variables: kept in an array, they went through memory at every step.
    std::uint64_t h0 = s.size(), h1 = 0x243f6a8885a308d3ULL, h2 = ~std::uint64_t{s.size()}, h3 = 0x13198a2e03707344ULL;
    std::size_t i = 0;
    for (; i + 32 <= s.size(); i += 32) {
        h0 = step(h0, word(i));
        h1 = step(h1, word(i + 8));
        h2 = step(h2, word(i + 16));
        h3 = step(h3, word(i + 24));
    }
    for (; i + 8 <= s.size(); i += 8) h0 = step(h0, word(i));
    std::uint64_t last = 0;
    std::memcpy(&last, s.data() + i, s.size() - i);
    h1 = step(h1, last);
    std::uint64_t x = h0 ^ std::rotl(h1, 17) ^ std::rotl(h2, 34) ^ std::rotl(h3, 51);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    return x ^ (x >> 33);
}

// What a write makes: a log with the records in it, and the map that names it.
struct RecordFileWriting {
    // The map of `file`, in its format.
    static std::string map_bytes(const RecordFile& file) {
        std::string out;
        out.reserve(kMapHeaderBytes + file.entries_.size() * kMapEntryBytes + 8);
        out.append(kMagic);
        put64(out, file.revision_);
        put64(out, file.log_length_);
        put64(out, file.entries_.size());
        std::string uuid = file.uuid_.substr(0, kUuidBytes);
        uuid.resize(kUuidBytes, '\0');
        out += uuid;
        out += file.log_name_.substr(kLogPrefix.size(), kLogIdBytes);
        for (const auto& e : file.entries_) {
            put32(out, e.id);
            put32(out, e.length);
            put64(out, e.offset);
        }
        put64(out, record_check(out));
        return out;
    }

    // Puts the map in place. Unflushed: a map lost or torn in a crash fails its check and is made
    // again; a record its log lost fails its own check and is read from the engine.
    static bool install_map(const fs::path& folder, const RecordFile& file) {
        const auto suffix = base::random_hex<kLogIdBytes / 2>();
        if (!suffix) return false;
        const fs::path tmp = folder / (std::string(kMapName) + "." + *suffix + ".tmp");
        auto handle = base::create_new_file(tmp);
        const std::string bytes = map_bytes(file);
        bool ok = handle &&
                  handle->write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) &&
                  handle->close();
        ok = ok && ::rename(tmp.c_str(), (folder / kMapName).c_str()) == 0;
        if (!ok) ::unlink(tmp.c_str());
        return ok;
    }

    // A new, empty log of the folder, open for writing and reading.
    static std::optional<RecordFile> new_log(const fs::path& folder) {
        const auto id = base::random_hex<kLogIdBytes / 2>();
        if (!id) return std::nullopt;
        RecordFile file;
        file.log_name_ = log_file_name(*id);
        const int fd =
            ::open((folder / file.log_name_).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return std::nullopt;
        file.log_ = base::FileHandle(fd);
        return file;
    }

    // Adds records at the log's end: `pending` holds them in the entry form, `entries` where.
    static bool flush(RecordFile& file, std::string& pending) {
        if (pending.empty()) return true;
        if (!write_exactly(file.log_.fd(), pending.data(), pending.size(), file.log_length_)) return false;
        file.log_length_ += pending.size();
        pending.clear();
        return true;
    }

    static void add(RecordFile& file, std::string& pending, Xapian::docid id, std::string_view record) {
        file.entries_.push_back({id, static_cast<std::uint32_t>(record.size()), file.log_length_ + pending.size()});
        append_entry(pending, id, record);
    }

    static bool finish(const fs::path& folder, RecordFile& file, Xapian::WritableDatabase& writer) {
        file.uuid_ = writer.get_uuid();
        file.revision_ = writer.get_revision();
        return install_map(folder, file);
    }

    // A new record file from `each(add)`, which hands every record with its document id to `add`
    // (false: stop); installed once whole, else its log is removed.
    template <class Each>
    static void write_new(const fs::path& folder, Xapian::WritableDatabase& writer, Each each) {
        auto file = new_log(folder);
        if (!file) return;
        bool ok = true;
        try {
            std::string pending;
            each([&](Xapian::docid id, std::string_view record) {
                add(*file, pending, id, record);
                if (pending.size() >= kFlushBytes) ok = flush(*file, pending);
                return ok;
            });
            ok = ok && flush(*file, pending) && finish(folder, *file, writer);
        } catch (const Xapian::Error&) {
            ok = false;
        }
        if (ok)
            remove_leftovers(folder, file->log_name_);
        else
            ::unlink((folder / file->log_name_).c_str());
    }

    static void rebuild(const fs::path& folder, Xapian::WritableDatabase& writer) {
        write_new(folder, writer, [&](auto&& add_one) {
            for (auto it = writer.valuestream_begin(kRecordValueSlot); it != writer.valuestream_end(kRecordValueSlot);
                 ++it)
                if (!add_one(it.get_docid(), *it)) return;
        });
    }

    // As rebuild, from records at hand: `records[i]` is the record of document i + 1.
    static void make(const fs::path& folder, Xapian::WritableDatabase& writer, std::span<const std::string> records) {
        write_new(folder, writer, [&](auto&& add_one) {
            for (std::size_t i = 0; i < records.size(); ++i)
                if (!add_one(static_cast<Xapian::docid>(i + 1), records[i])) return;
        });
    }

    static void update(const fs::path& folder, Xapian::WritableDatabase& writer, Xapian::rev before,
                       const RecordChanges& changes) {
        std::optional<RecordFile> held;
        try {
            held = RecordFile::open(folder, writer.get_uuid(), before);
        } catch (const Xapian::Error&) {
            return;
        }
        if (!held) return rebuild(folder, writer);

        // The records that stay, and how much of the log they fill.
        std::vector<RecordFile::Entry> kept;
        kept.reserve(held->entries_.size() + changes.put.size());
        std::uint64_t live = 0;
        for (const auto& e : held->entries_) {
            if (changes.erased.contains(e.id) || changes.put.contains(e.id)) continue;
            kept.push_back(e);
            live += kEntryHeaderBytes + e.length;
        }
        RecordFile file;
        std::string pending;
        bool ok = true;
        const bool anew = held->log_length_ >= kCompactFrom && held->log_length_ > 2 * live;
        if (anew) {
            auto fresh = new_log(folder);
            if (!fresh) return;
            file = std::move(*fresh);
            for (const auto& e : kept) {
                const auto record = held->read(e.id);
                ok = ok && record.has_value();
                if (!ok) break;
                add(file, pending, e.id, *record);
                if (pending.size() >= kFlushBytes) ok = flush(file, pending);
            }
        } else {
            // Reopened for writing: the log's bytes up to its length stay as readers of it know them.
            const int fd = ::open((folder / held->log_name_).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return;
            file.log_ = base::FileHandle(fd);
            file.log_name_ = held->log_name_;
            file.log_length_ = held->log_length_;
            file.entries_ = std::move(kept);
        }
        // The new records join the others in document order.
        const std::size_t sorted = file.entries_.size();
        for (const auto& [id, record] : changes.put) add(file, pending, id, record);
        std::inplace_merge(file.entries_.begin(), file.entries_.begin() + static_cast<std::ptrdiff_t>(sorted),
                           file.entries_.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        try {
            ok = ok && flush(file, pending) && finish(folder, file, writer);
        } catch (const Xapian::Error&) {
            ok = false;
        }
        if (anew) {
            if (ok)
                remove_leftovers(folder, file.log_name_);
            else
                ::unlink((folder / file.log_name_).c_str());
        }
    }
};

std::optional<RecordFile> RecordFile::open(const fs::path& folder, std::string_view uuid, Xapian::rev revision) {
    auto bytes = base::read_file(folder / kMapName);
    if (!bytes || bytes->size() < kMapHeaderBytes + 8) return std::nullopt;
    const std::string& m = *bytes;
    const std::size_t body = m.size() - 8;
    if (std::string_view(m).substr(0, 8) != kMagic ||
        get64(m.data() + body) != record_check(std::string_view(m).substr(0, body)))
        return std::nullopt;
    if (!header_names(m, uuid, revision)) return std::nullopt;
    RecordFile file;
    file.revision_ = revision;
    file.uuid_ = uuid;
    file.log_length_ = get64(m.data() + 16);
    const std::uint64_t count = get64(m.data() + 24);
    const std::string_view log_id(m.data() + 32 + kUuidBytes, kLogIdBytes);
    if (!is_log_id(log_id) || count != (body - kMapHeaderBytes) / kMapEntryBytes ||
        (body - kMapHeaderBytes) % kMapEntryBytes != 0)
        return std::nullopt;
    file.entries_.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const char* p = m.data() + kMapHeaderBytes + i * kMapEntryBytes;
        const Entry e{get32(p), get32(p + 4), get64(p + 8)};
        if (!file.entries_.empty() && e.id <= file.entries_.back().id) return std::nullopt;
        if (e.offset > file.log_length_ || file.log_length_ - e.offset < kEntryHeaderBytes + std::uint64_t{e.length})
            return std::nullopt;
        file.entries_.push_back(e);
    }
    file.log_name_ = log_file_name(log_id);
    // Only for the mapping: a write opens the log again by its name.
    const base::FileHandle log(::open((folder / file.log_name_).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (log.fd() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(log.fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) < file.log_length_)
        return std::nullopt;
    if (file.log_length_ > 0) {
        void* at = ::mmap(nullptr, file.log_length_, PROT_READ, MAP_SHARED, log.fd(), 0);
        if (at == MAP_FAILED) return std::nullopt;
        file.mapped_.bytes = static_cast<const char*>(at);
        file.mapped_.size = file.log_length_;
    }
    return file;
}

bool RecordFile::names(const fs::path& folder, std::string_view uuid, Xapian::rev revision) {
    base::FileHandle map(::open((folder / kMapName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (map.fd() < 0) return false;
    std::array<char, kMapHeaderBytes> header{};
    return ::pread(map.fd(), header.data(), header.size(), 0) == static_cast<ssize_t>(header.size()) &&
           header_names(std::string_view(header.data(), header.size()), uuid, revision);
}

std::optional<std::string_view> RecordFile::read(Xapian::docid id) const {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), id,
                                     [](const Entry& e, Xapian::docid want) { return e.id < want; });
    if (at == entries_.end() || at->id != id) return std::nullopt;
    // open() saw every entry lie inside the mapped length.
    const char* head = mapped_.bytes + at->offset;
    const std::string_view record(head + kEntryHeaderBytes, at->length);
    if (get32(head) != id || get32(head + 4) != at->length || get64(head + 8) != record_check(record))
        return std::nullopt;
    return record;
}

RecordFile::Mapping& RecordFile::Mapping::operator=(Mapping&& o) noexcept {
    if (this != &o) {
        if (bytes) ::munmap(const_cast<char*>(bytes), size);
        bytes = std::exchange(o.bytes, nullptr);
        size = std::exchange(o.size, 0);
    }
    return *this;
}

RecordFile::Mapping::~Mapping() {
    if (bytes) ::munmap(const_cast<char*>(bytes), size);
}

void rebuild_record_file(const fs::path& folder, Xapian::WritableDatabase& writer) {
    RecordFileWriting::rebuild(folder, writer);
}

void make_record_file(const fs::path& folder, Xapian::WritableDatabase& writer, std::span<const std::string> records) {
    RecordFileWriting::make(folder, writer, records);
}

void update_record_file(const fs::path& folder, Xapian::WritableDatabase& writer, Xapian::rev before,
                        const RecordChanges& changes) {
    RecordFileWriting::update(folder, writer, before, changes);
}

const RecordFile* RecordFileCache::for_reader(const fs::path& folder, Xapian::Database& reader) {
    const Xapian::rev revision = reader.get_revision();
    const std::string uuid = reader.get_uuid();
    if (file_ && file_->revision() == revision && file_->uuid() == uuid) return &*file_;
    const auto now = std::chrono::steady_clock::now();
    // A writer elsewhere puts the file in place just after its commit: look again now and then.
    if (tried_ && tried_revision_ == revision && tried_uuid_ == uuid && now - tried_at_ < std::chrono::seconds(1))
        return nullptr;
    tried_ = true;
    tried_revision_ = revision;
    tried_uuid_ = uuid;
    tried_at_ = now;
    file_ = RecordFile::open(folder, uuid, revision);
    return file_ ? &*file_ : nullptr;
}

}  // namespace nuvrel::search
