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
#include "nuvrel_test_build.hpp"
#include "search/xapian_index.hpp"

namespace nuvrel::search {
namespace fs = std::filesystem;

// Two files: "records-<hex>.log", the records one after another, each behind its document, length
// and check, only ever added to; and "records.map": the database and log it belongs to, two states
// written in turn, and a slot per document id saying where its record lies in the log and which
// revision wrote it. A write adds its records to the log, patches the slots of the documents it
// changed and then writes the state not in use; a reader takes the newer of the two states that
// pass their check and a slot only when it passes its own and is of the reader's revision or an
// earlier one, so a write under way, cut short or torn never gives a reader a wrong record.
//
// map:   magic[8] uuid[40] log_id[16] state[64] state[64] slot[24] (of document 1, 2, …)
// state: generation[8] revision[8] log_length[8] slots[8] live[8] boot[8] check[8] zero[8]
// slot:  offset[8] revision[8] length[4] check[4]   (revision 0: no record)
// entry: docid[4] length[4] check[8] record[length]
// Numbers are little-endian; a state's check is record_check of the map's first 64 bytes and the
// state's first 48, a slot's the low half of record_check of its document id and its first 20
// bytes, an entry's record_check of the record.
namespace {

constexpr std::string_view kMapName = "records.map";
constexpr std::string_view kLogPrefix = "records-";
constexpr std::string_view kLogSuffix = ".log";
constexpr std::string_view kMagic = "NVRECS02";
constexpr std::size_t kUuidBytes = 40;
constexpr std::size_t kLogIdBytes = 16;
constexpr std::size_t kFixedBytes = 8 + kUuidBytes + kLogIdBytes;
constexpr std::size_t kStateBytes = 64;
constexpr std::size_t kStateCheckedBytes = 48;
constexpr std::size_t kSlotsAt = kFixedBytes + 2 * kStateBytes;
constexpr std::size_t kSlotBytes = 24;
constexpr std::size_t kEntryHeaderBytes = 16;
// Document ids past this get no slot (their searches read the engine's record): the engine numbers
// documents on from the last, and a map of this many slots is already 1.5 GiB, mostly holes.
constexpr Xapian::docid kMaxSlots = 1u << 26;
// A log grown past twice its live records (and past this) is written anew with those alone.
constexpr std::uint64_t kCompactFrom = 1 << 20;
// Records go to the log in pieces of about this size.
constexpr std::size_t kFlushBytes = 1 << 20;

#ifdef NUVREL_TEST_BUILD
std::function<void()> g_write_hook;
#endif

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

// Every write of the record files' writer goes through here.
bool write_at(int fd, std::string_view bytes, std::uint64_t offset) {
#ifdef NUVREL_TEST_BUILD
    if (g_write_hook) g_write_hook();
#endif
    const char* at = bytes.data();
    std::size_t n = bytes.size();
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

bool read_at(int fd, char* out, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

void append_entry(std::string& out, Xapian::docid id, std::string_view record) {
    put32(out, id);
    put32(out, static_cast<std::uint32_t>(record.size()));
    put64(out, record_check(record));
    out.append(record);
}

// The machine's boot. Within one boot every process sees the files' writes whole and in the order
// they were made, which is what readers and the next write count on; a crash of the machine may
// have kept a later state and lost an earlier slot, so a map of another boot is made anew.
std::uint64_t boot_stamp() {
    static const std::uint64_t stamp = [] {
        const auto id = base::read_file("/proc/sys/kernel/random/boot_id");
        return id && !id->empty() ? record_check(*id) : 0;
    }();
    return stamp;
}

struct State {
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
    std::uint64_t log_length = 0;
    std::uint64_t slots = 0;
    std::uint64_t live = 0;  // entry bytes of the records the slots name
    std::uint64_t boot = 0;
};

std::string fixed_bytes(std::string_view uuid, std::string_view log_id) {
    std::string out(kMagic);
    std::string held(uuid.substr(0, kUuidBytes));
    held.resize(kUuidBytes, '\0');
    out += held;
    out += log_id;
    return out;
}

std::string state_bytes(std::string_view fixed, const State& s) {
    std::string out;
    for (const std::uint64_t v : {s.generation, s.revision, s.log_length, s.slots, s.live, s.boot}) put64(out, v);
    put64(out, record_check(std::string(fixed) + out));
    put64(out, 0);
    return out;
}

// What the first kSlotsAt bytes of a map say: its log and the newer of its states that pass their
// check (`at` the one in use); nothing for another database or a map of another boot.
struct Head {
    std::string fixed;
    std::string log_id;
    State state;
    int at = 0;
};

std::optional<Head> parse_head(std::string_view bytes, std::string_view uuid) {
    if (bytes.size() < kSlotsAt || bytes.substr(0, 8) != kMagic) return std::nullopt;
    const std::string_view held = bytes.substr(8, kUuidBytes);
    if (held.substr(0, held.find('\0')) != uuid) return std::nullopt;
    Head head{
        std::string(bytes.substr(0, kFixedBytes)), std::string(bytes.substr(8 + kUuidBytes, kLogIdBytes)), {}, -1};
    if (!is_log_id(head.log_id)) return std::nullopt;
    for (int i = 0; i < 2; ++i) {
        const char* p = bytes.data() + kFixedBytes + static_cast<std::size_t>(i) * kStateBytes;
        if (get64(p + kStateCheckedBytes) != record_check(head.fixed + std::string(p, kStateCheckedBytes))) continue;
        const State s{get64(p), get64(p + 8), get64(p + 16), get64(p + 24), get64(p + 32), get64(p + 40)};
        if (head.at < 0 || s.generation > head.state.generation) {
            head.state = s;
            head.at = i;
        }
    }
    if (head.at < 0 || head.state.boot != boot_stamp()) return std::nullopt;
    return head;
}

std::optional<Head> read_head(int fd, std::string_view uuid) {
    std::array<char, kSlotsAt> bytes{};
    if (!read_at(fd, bytes.data(), bytes.size(), 0)) return std::nullopt;
    return parse_head(std::string_view(bytes.data(), bytes.size()), uuid);
}

struct SlotValue {
    std::uint64_t offset = 0;
    std::uint64_t revision = 0;
    std::uint32_t length = 0;
};

std::uint32_t slot_check(Xapian::docid id, const char* first20) {
    std::string bytes;
    put32(bytes, id);
    bytes.append(first20, kSlotBytes - 4);
    return static_cast<std::uint32_t>(record_check(bytes));
}

std::string slot_bytes(Xapian::docid id, const SlotValue& s) {
    std::string out;
    put64(out, s.offset);
    put64(out, s.revision);
    put32(out, s.length);
    put32(out, slot_check(id, out.data()));
    return out;
}

// The slot's record, when it names one and passes its check.
std::optional<SlotValue> parse_slot(Xapian::docid id, const char* p) {
    const SlotValue s{get64(p), get64(p + 8), get32(p + 16)};
    if (s.revision == 0 || get32(p + 20) != slot_check(id, p)) return std::nullopt;
    return s;
}

std::uint64_t slot_at(Xapian::docid id) {
    return kSlotsAt + std::uint64_t{id - 1} * kSlotBytes;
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

// What a write makes: records added to a log, and the map that names them.
struct RecordFileWriting {
    // A record file made whole: a new log and a map put in place by rename, so that readers
    // holding the old one keep what they mapped.
    class Fresh {
    public:
        static std::optional<Fresh> start(const fs::path& folder) {
            const auto id = base::random_hex<kLogIdBytes / 2>();
            if (!id) return std::nullopt;
            Fresh f;
            f.folder_ = folder;
            f.log_id_ = *id;
            const int fd = ::open((folder / log_file_name(f.log_id_)).c_str(),
                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) return std::nullopt;
            f.log_ = base::FileHandle(fd);
            return f;
        }
        Fresh(Fresh&&) = default;
        ~Fresh() {
            if (!installed_ && log_.fd() >= 0) ::unlink((folder_ / log_file_name(log_id_)).c_str());
        }

        // False once a write failed.
        bool add(Xapian::docid id, Xapian::rev revision, std::string_view record) {
            if (!ok_ || id == 0 || id > kMaxSlots) return ok_;
            if (slots_.size() < std::size_t{id} * kSlotBytes) slots_.resize(std::size_t{id} * kSlotBytes, '\0');
            const SlotValue s{state_.log_length + pending_.size(), revision, static_cast<std::uint32_t>(record.size())};
            slots_.replace(std::size_t{id - 1} * kSlotBytes, kSlotBytes, slot_bytes(id, s));
            append_entry(pending_, id, record);
            state_.live += kEntryHeaderBytes + record.size();
            if (pending_.size() >= kFlushBytes) flush();
            return ok_;
        }

        // The map in place, naming the database and its revision. Unflushed: a map lost or torn in
        // a crash fails its checks and is made again; a record its log lost fails its own check and
        // is read from the engine.
        bool install(std::string_view uuid, Xapian::rev revision) {
            flush();
            if (!ok_) return false;
            state_.generation = 1;
            state_.revision = revision;
            state_.slots = slots_.size() / kSlotBytes;
            state_.boot = boot_stamp();
            const std::string fixed = fixed_bytes(uuid, log_id_);
            std::string map = fixed + state_bytes(fixed, state_) + std::string(kStateBytes, '\0');
            map += slots_;
            const auto suffix = base::random_hex<kLogIdBytes / 2>();
            if (!suffix) return false;
            const fs::path tmp = folder_ / (std::string(kMapName) + "." + *suffix + ".tmp");
            auto handle = base::create_new_file(tmp);
            bool done = handle && write_at(handle->fd(), map, 0) && handle->close();
            done = done && ::rename(tmp.c_str(), (folder_ / kMapName).c_str()) == 0;
            if (!done) {
                ::unlink(tmp.c_str());
                return false;
            }
            installed_ = true;
            remove_leftovers(folder_, log_file_name(log_id_));
            return true;
        }

    private:
        Fresh() = default;
        void flush() {
            ok_ = ok_ && write_at(log_.fd(), pending_, state_.log_length);
            state_.log_length += pending_.size();
            pending_.clear();
        }
        fs::path folder_;
        std::string log_id_;
        base::FileHandle log_;
        State state_;
        std::string slots_;
        std::string pending_;
        bool ok_ = true;
        bool installed_ = false;
    };

    // The file made anew from the writer's committed record values.
    static void rebuild(const fs::path& folder, Xapian::WritableDatabase& writer) {
        auto fresh = Fresh::start(folder);
        if (!fresh) return;
        try {
            const Xapian::rev revision = writer.get_revision();
            for (auto it = writer.valuestream_begin(kRecordValueSlot); it != writer.valuestream_end(kRecordValueSlot);
                 ++it)
                if (!fresh->add(it.get_docid(), revision, *it)) return;
            (void)fresh->install(writer.get_uuid(), revision);
        } catch (const Xapian::Error&) {
            // The log goes with `fresh`; searches read the engine's values meanwhile.
        }
    }

    // As rebuild, from records at hand: `records[i]` is the record of document i + 1.
    static void make(const fs::path& folder, Xapian::WritableDatabase& writer, std::span<const std::string> records) {
        auto fresh = Fresh::start(folder);
        if (!fresh) return;
        try {
            const Xapian::rev revision = writer.get_revision();
            for (std::size_t i = 0; i < records.size(); ++i)
                if (!fresh->add(static_cast<Xapian::docid>(i + 1), revision, records[i])) return;
            (void)fresh->install(writer.get_uuid(), revision);
        } catch (const Xapian::Error&) {
        }
    }

    // The log written anew with the records that stay, each with the revision that wrote it, and
    // the write's own; false when a record that stays cannot be read back.
    static bool compact(const fs::path& folder, std::string_view uuid, Xapian::rev before, Xapian::rev after,
                        const RecordChanges& changes) {
        const auto held = RecordFile::open(folder, uuid, before);
        auto fresh = Fresh::start(folder);
        if (!held || !fresh) return false;
        std::string record;
        for (Xapian::docid id = 1; id <= held->slots_; ++id) {
            if (changes.put.contains(id) || changes.erased.contains(id)) continue;
            const auto slot = held->slot(id);
            if (!slot) continue;
            if (!held->read(id, record) || !fresh->add(id, slot->revision, record)) return false;
        }
        for (const auto& [id, record] : changes.put)
            if (!fresh->add(id, after, record)) return false;
        return fresh->install(uuid, after);
    }

    static void update(const fs::path& folder, Xapian::WritableDatabase& writer, Xapian::rev before,
                       const RecordChanges& changes) {
        std::string uuid;
        Xapian::rev after = 0;
        try {
            uuid = writer.get_uuid();
            after = writer.get_revision();
        } catch (const Xapian::Error&) {
            return;
        }
        const base::FileHandle map(::open((folder / kMapName).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        const auto head = map.fd() >= 0 ? read_head(map.fd(), uuid) : std::nullopt;
        if (!head || head->state.revision != before) return rebuild(folder, writer);
        const base::FileHandle log(
            ::open((folder / log_file_name(head->log_id)).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (log.fd() < 0 || ::fstat(log.fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) < head->state.log_length)
            return rebuild(folder, writer);

        // Each changed document's slot, in id order; the records it no longer names leave the live count.
        State next = head->state;
        ++next.generation;
        next.revision = after;
        std::map<Xapian::docid, std::string> slots;
        std::string pending;
        const auto retire = [&](Xapian::docid id) {
            std::array<char, kSlotBytes> old{};
            if (id == 0 || id > head->state.slots || !read_at(map.fd(), old.data(), old.size(), slot_at(id))) return;
            if (const auto s = parse_slot(id, old.data()))
                next.live -= std::min(next.live, kEntryHeaderBytes + s->length);
        };
        for (const Xapian::docid id : changes.erased) {
            retire(id);
            if (id != 0 && id <= head->state.slots) slots[id] = std::string(kSlotBytes, '\0');
        }
        for (const auto& [id, record] : changes.put) {
            if (id == 0 || id > kMaxSlots) continue;
            retire(id);
            const SlotValue s{next.log_length + pending.size(), after, static_cast<std::uint32_t>(record.size())};
            slots[id] = slot_bytes(id, s);
            append_entry(pending, id, record);
            next.live += kEntryHeaderBytes + record.size();
            next.slots = std::max<std::uint64_t>(next.slots, id);
        }
        next.log_length += pending.size();
        if (next.log_length >= kCompactFrom && next.log_length > 2 * next.live) {
            if (!compact(folder, uuid, before, after, changes)) rebuild(folder, writer);
            return;
        }
        // Records first, then the slots that name them (neighbours in one write), then the state:
        // stopped anywhere, the state in use still names `before`, which the next write finds
        // behind the index and makes anew.
        if (!write_at(log.fd(), pending, head->state.log_length)) return;
        for (auto it = slots.begin(); it != slots.end();) {
            const Xapian::docid first = it->first;
            std::string run = std::move(it->second);
            for (++it; it != slots.end() && it->first == first + run.size() / kSlotBytes; ++it) run += it->second;
            if (!write_at(map.fd(), run, slot_at(first))) return;
        }
        (void)write_at(map.fd(), state_bytes(head->fixed, next), kFixedBytes + std::size_t(1 - head->at) * kStateBytes);
    }
};

std::optional<RecordFile> RecordFile::open(const fs::path& folder, std::string_view uuid, Xapian::rev revision) {
    const base::FileHandle map(::open((folder / kMapName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (map.fd() < 0 || ::fstat(map.fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) < kSlotsAt)
        return std::nullopt;
    const auto head = read_head(map.fd(), uuid);
    if (!head || head->state.revision < revision) return std::nullopt;
    // Only for the reads: a write opens both files again by their names.
    base::FileHandle log(::open((folder / log_file_name(head->log_id)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat log_st {};
    if (log.fd() < 0 || ::fstat(log.fd(), &log_st) != 0 || !S_ISREG(log_st.st_mode) ||
        static_cast<std::uint64_t>(log_st.st_size) < head->state.log_length)
        return std::nullopt;
    RecordFile file;
    file.revision_ = revision;
    file.uuid_ = uuid;
    file.log_length_ = head->state.log_length;
    file.slots_ =
        std::min<std::uint64_t>(head->state.slots, (static_cast<std::uint64_t>(st.st_size) - kSlotsAt) / kSlotBytes);
    const std::size_t map_size = kSlotsAt + file.slots_ * kSlotBytes;
    void* at = ::mmap(nullptr, map_size, PROT_READ, MAP_SHARED, map.fd(), 0);
    if (at == MAP_FAILED) return std::nullopt;
    file.map_.bytes = static_cast<const char*>(at);
    file.map_.size = map_size;
    // A hit's slot is one of thousands: its neighbours' pages are not brought in with it.
    (void)::madvise(at, map_size, MADV_RANDOM);
    file.log_ = std::move(log);
    return file;
}

bool RecordFile::names(const fs::path& folder, std::string_view uuid, Xapian::rev revision) {
    const base::FileHandle map(::open((folder / kMapName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (map.fd() < 0) return false;
    const auto head = read_head(map.fd(), uuid);
    return head && head->state.revision == revision;
}

std::optional<RecordFile::Slot> RecordFile::slot(Xapian::docid id) const {
    if (id == 0 || id > slots_) return std::nullopt;
    // Copied out first: the writer may be patching it, and the check must hold for what is used.
    std::array<char, kSlotBytes> bytes;
    std::memcpy(bytes.data(), map_.bytes + slot_at(id), kSlotBytes);
    const auto s = parse_slot(id, bytes.data());
    if (!s || s->revision > revision_) return std::nullopt;
    return Slot{s->offset, s->revision, s->length};
}

bool RecordFile::read(Xapian::docid id, std::string& out) const {
    const auto s = slot(id);
    if (!s || s->offset > log_length_ || log_length_ - s->offset < kEntryHeaderBytes + std::uint64_t{s->length})
        return false;
    out.resize(kEntryHeaderBytes + s->length);
    if (!read_at(log_.fd(), out.data(), out.size(), s->offset)) return false;
    const char* head = out.data();
    if (get32(head) != id || get32(head + 4) != s->length ||
        get64(head + 8) != record_check(std::string_view(head + kEntryHeaderBytes, s->length)))
        return false;
    out.erase(0, kEntryHeaderBytes);
    return true;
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

#ifdef NUVREL_TEST_BUILD
void set_record_write_hook(std::function<void()> hook) {
    g_write_hook = std::move(hook);
}
#endif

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
