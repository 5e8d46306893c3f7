#pragma once
// Fault injection for base::FileHandle::write_all (test builds): while a ScopedWriteFault lives,
// every write goes through the chosen misbehaviour.
#include <cerrno>
#include <functional>
#include <string>

namespace nuvrel::testing {

enum class WriteFault {
    ZeroBytes,       // every write accepts nothing
    Fail,            // every write fails with the given errno
    OneByteAtATime,  // partial writes: one byte per call
    InterruptFirst,  // every other call fails with EINTR, the rest write normally
};

class ScopedWriteFault {
public:
    // With `only_path_containing` set, only writes into files whose path holds that text
    // misbehave; the rest go through.
    explicit ScopedWriteFault(WriteFault fault, int error = EIO, std::string only_path_containing = {});
    ~ScopedWriteFault();
    ScopedWriteFault(const ScopedWriteFault&) = delete;
    ScopedWriteFault& operator=(const ScopedWriteFault&) = delete;

    // Number of write calls the fault applied to so far.
    static int calls();
};

// While it lives, the flush of atomic_write's temporary file fails with the given errno.
class ScopedFsyncFault {
public:
    explicit ScopedFsyncFault(int error = EIO);
    ~ScopedFsyncFault();
    ScopedFsyncFault(const ScopedFsyncFault&) = delete;
    ScopedFsyncFault& operator=(const ScopedFsyncFault&) = delete;
};

// While it lives, `before` runs once, just ahead of the first write (a change made to the disk
// between what an operation opened and what it writes).
class ScopedFirstWrite {
public:
    explicit ScopedFirstWrite(std::function<void()> before);
    ~ScopedFirstWrite();
    ScopedFirstWrite(const ScopedFirstWrite&) = delete;
    ScopedFirstWrite& operator=(const ScopedFirstWrite&) = delete;

    // Whether no write has come yet.
    bool pending() const;
};

}  // namespace nuvrel::testing
