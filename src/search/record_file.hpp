#pragma once
// Inside the search module only: the hits' stored records, kept beside the engine's files, each
// read from a mapping of the file where the engine walks its tree for it.
// The engine's record value stays the truth: a file that is missing, damaged or behind the reader's
// revision is not used, nor a record changed after that revision, and a write or the next open
// makes the file again.
// `records.map` says where in an append-only `records-<id>.log` each document's record lies, one
// slot per document id, and a write patches only the slots of the documents it changed: a write
// costs the same in an index of any size. Written under the writer's lock after each commit, made
// anew at open or at the next write when it does not hold the index's revision, and with its log
// once the log is more than twice its live records.
#include <xapian.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.hpp"

namespace nuvrel::search {

// What one write did to the records, the last change of a document counting: documents given a
// record, documents gone.
struct RecordChanges {
    std::map<Xapian::docid, std::string> put;
    std::set<Xapian::docid> erased;

    void set(Xapian::docid id, std::string record) {
        erased.erase(id);
        put.insert_or_assign(id, std::move(record));
    }
    void erase(Xapian::docid id) {
        put.erase(id);
        erased.insert(id);
    }
};

// The check the file keeps of each record and of the map.
std::uint64_t record_check(std::string_view bytes) noexcept;

class RecordFile {
public:
    // The file of the index in `folder` when it holds the records of this database as of this
    // revision or a later one; nothing otherwise.
    static std::optional<RecordFile> open(const std::filesystem::path& folder, std::string_view uuid,
                                          Xapian::rev revision);

    // Whether the folder's map holds this database at exactly this revision, from its header alone:
    // enough to tell whether the file wants making, without reading it.
    static bool names(const std::filesystem::path& folder, std::string_view uuid, Xapian::rev revision);

    // The document's record as of the revision the file was opened for, checked, into `out`; false
    // when the file lacks it, a later write changed it or it fails the check. Read from the log,
    // not mapped: a hit's record brings none of its neighbours into the process.
    bool read(Xapian::docid id, std::string& out) const;

    const std::string& uuid() const noexcept { return uuid_; }
    Xapian::rev revision() const noexcept { return revision_; }

private:
    friend struct RecordFileWriting;
    struct Slot {
        std::uint64_t offset = 0;
        std::uint64_t revision = 0;
        std::uint32_t length = 0;
    };
    // The document's slot as of the file's revision, checked.
    std::optional<Slot> slot(Xapian::docid id) const;

    std::string uuid_;
    Xapian::rev revision_ = 0;
    std::uint64_t log_length_ = 0;
    std::uint64_t slots_ = 0;  // document ids the mapped map covers
    // A read-only mapping of the map's slots, which the writer patches while they are mapped (each
    // slot checked at every read), and the log, of which only the first log_length_ bytes are
    // read: a log is only ever added to past the length a map gives it, never cut, so what is read
    // stays as it is.
    base::FileHandle log_;
    struct Mapping {
        const char* bytes = nullptr;
        std::size_t size = 0;
        Mapping() = default;
        Mapping(Mapping&& o) noexcept : bytes(std::exchange(o.bytes, nullptr)), size(std::exchange(o.size, 0)) {}
        Mapping& operator=(Mapping&& o) noexcept;
        ~Mapping();
    } map_;
};

// After the writer committed `changes` made on revision `before`: the file follows the writer's new
// revision, made anew when it did not hold `before`. Failing, it is left to a later write.
void update_record_file(const std::filesystem::path& folder, Xapian::WritableDatabase& writer, Xapian::rev before,
                        const RecordChanges& changes);

// The file made anew from the writer's committed record values.
void rebuild_record_file(const std::filesystem::path& folder, Xapian::WritableDatabase& writer);

// The file made anew from the records of a writer's documents 1, 2, … in order (`records[i]` is
// document i + 1's), without reading them back from the engine.
void make_record_file(const std::filesystem::path& folder, Xapian::WritableDatabase& writer,
                      std::span<const std::string> records);

// The reader's file, opened again when the reader moved to another revision: nothing while the file
// does not hold the reader's revision.
// Test builds only: called before each write the record file's writer makes into its files, so that
// a test can end the process at any point of a write. Empty removes it.
void set_record_write_hook(std::function<void()> hook);

class RecordFileCache {
public:
    const RecordFile* for_reader(const std::filesystem::path& folder, Xapian::Database& reader);

private:
    std::optional<RecordFile> file_;
    bool tried_ = false;
    std::string tried_uuid_;
    Xapian::rev tried_revision_ = 0;
    std::chrono::steady_clock::time_point tried_at_;
};

}  // namespace nuvrel::search
