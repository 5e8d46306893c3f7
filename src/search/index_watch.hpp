#pragma once
// Whether another process may have committed to an open index since the last look. A commit
// always replaces the index's version file, which the engine's reopen reads on every search: a
// folder whose entries did not change since the last look needs no reopen.
#include <filesystem>

namespace nuvrel::search {

class IndexChangeWatch {
public:
    // Watches nothing: every look says changed.
    IndexChangeWatch() = default;
    explicit IndexChangeWatch(const std::filesystem::path& folder);
    IndexChangeWatch(IndexChangeWatch&& other) noexcept;
    IndexChangeWatch& operator=(IndexChangeWatch&& other) noexcept;
    IndexChangeWatch(const IndexChangeWatch&) = delete;
    IndexChangeWatch& operator=(const IndexChangeWatch&) = delete;
    ~IndexChangeWatch();

    // False only when the folder's entries stayed as they were since the last caught_up(). A
    // watch that cannot tell (none could be set, the folder went) says true from then on.
    bool changed() noexcept;
    // The reader was reopened after changed() said true.
    void caught_up() noexcept { pending_ = false; }

private:
    void stop() noexcept;
    int fd_ = -1;
    bool pending_ = false;
};

}  // namespace nuvrel::search
