/*
 * Turns an error's kind into the text shown to the user; only three kinds use the stored text.
 */
#include "history/git_error.hpp"

namespace nuvrel::history {

std::string GitError::display() const {
    switch (kind) {
        case Kind::Git:
            return "git error: " + text;
        case Kind::VaultNotOpen:
            return "vault not open";
        case Kind::Message:
        case Kind::OwnerGit:
            return text;
        case Kind::Lock:
            return "internal lock error";
        case Kind::HistoryMismatch:
            return "the new history does not match the pages on disk; the old history was kept";
    }
    // Reached only if kind holds no named enumerator, since every case above returns.
    return text;
}

}  // namespace nuvrel::history
