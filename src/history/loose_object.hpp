#pragma once
// Objects of a commit written as git writes a loose object, without the library's write: that
// one looks for the object in every store first, and a miss makes it read the pack folder again,
// for each of a commit's few objects. A packed repository also lacks the loose objects' folders,
// and a folder made in a commit cost more than the object written into it. Objects are named and
// checked with the plain SHA-1: the library's, which looks for crafted collisions, took several
// times as long over a large folder's tree.
#include <git2/oid.h>
#include <git2/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nuvrel::history {

class LooseObjects {
public:
    LooseObjects();
    ~LooseObjects();
    LooseObjects(const LooseObjects&) = delete;
    LooseObjects& operator=(const LooseObjects&) = delete;

    // The object's id, the object written unless the store holds it already (looked for without
    // reading the pack folder again: a second copy of a packed object is harmless). One the store
    // holds is left to the library's write, which marks it as in use again for git's pruning.
    // Nothing when it could not be written.
    std::optional<git_oid> write(git_repository* repo, git_odb* odb, git_object_t type, std::string_view bytes);

    // The object's bytes as a store holds them, checked against its id; nothing when none holds
    // it as an object of that type.
    std::optional<std::string> read(git_odb* odb, const git_oid& id, git_object_t type);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

namespace detail {
// All of `bytes` written to `fd`; false when a write failed.
bool write_whole(int fd, std::string_view bytes);
}  // namespace detail

// The 256 folders of the loose objects, made where missing (git's gc removes the empty ones).
void make_loose_folders(git_repository* repo);

}  // namespace nuvrel::history
