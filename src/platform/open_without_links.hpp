#pragma once
// Opening a path only where no symbolic link lies on its way (the kernel's resolve rules), so a
// caller that knows the path's names knows the real location of what it opened without asking
// for each name's link; and reaching a path beneath an open folder name by name, each name opened
// in the folder opened before it, so that no link swapped in meanwhile leads anywhere else.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"

namespace nuvrel::platform {

// `path` opened with `flags` (O_CLOEXEC added) relative to the folder `dir` (or AT_FDCWD), no
// symbolic link followed anywhere on its way and, with `beneath`, nothing reached outside `dir`.
// -1 with errno otherwise: ELOOP where a link was met, EXDEV for a way out of `dir`. Where the
// system has no openat2, the path is walked name by name (reach_beneath, links refused), which
// also refuses a ".." above `dir` without `beneath`. O_NOATIME in `flags` is dropped for a file
// that is not the caller's, where the system refuses it.
int open_without_links(int dir, const char* path, int flags, bool beneath) noexcept;

// Its resolve rules, for an openat2 asked of the system's submission queue (file_ring.hpp).
unsigned long long resolve_without_links(bool beneath) noexcept;

// False where the system has no openat2 (or a test build walks every path): the system's
// submission queue cannot open with resolve rules either.
bool has_open_without_links() noexcept;

// What a path beneath an open folder reached.
struct Reached {
    int error = 0;                  // 0, or the errno of why nothing was reached
    bool dangling = false;          // with ENOENT: a link on the way led nowhere
    base::FileHandle folder;        // O_PATH of the folder holding the last name (none for the folder itself)
    base::FileHandle entry;         // the last name opened with the flags asked; none where it is missing
    std::vector<std::string> real;  // the names from `dir` to what was reached, links resolved
    std::size_t missing = 0;        // how many of real's last names do not exist
};
enum class Links {
    refused,   // ELOOP at the first link met
    followed,  // each link's text followed, never above `dir` (EXDEV): an absolute one only where it
               // names `dir_real` or a path below it; at most 40 (ELOOP)
};
// `path` reached from the folder `dir`, name by name: each folder opened (O_PATH, O_NOFOLLOW) in
// the one before it, a link opened as itself and its text read from that, a ".." taken back to the
// folder before (EXDEV above `dir`), the last name opened with `flags` | O_NOFOLLOW in the folder
// reached, or as itself where `follow_last` is false. A name missing on the way leaves the rest
// missing (a name missing inside a link's text is a dangling link instead). O_NOATIME is dropped
// as open_without_links drops it.
Reached reach_beneath(int dir, std::string_view dir_real, std::string_view path, int flags, Links links,
                      bool follow_last = true);

// Test builds only: every open_without_links walks as where the system has no openat2.
void set_open_without_links_walks_for_test(bool walks) noexcept;

}  // namespace nuvrel::platform
