#pragma once
// The one error type of the version history.
#include <string>

namespace nuvrel::history {

struct GitError {
    enum class Kind { Git, VaultNotOpen, Message, Lock, HistoryMismatch, OwnerGit };

    Kind kind = Kind::Git;
    std::string text;  // Git: the library's own error text; Message, OwnerGit: the whole text

    static GitError git(std::string library_text) { return {Kind::Git, std::move(library_text)}; }
    static GitError vault_not_open() { return {Kind::VaultNotOpen, {}}; }
    static GitError message(std::string t) { return {Kind::Message, std::move(t)}; }
    static GitError lock() { return {Kind::Lock, {}}; }
    static GitError history_mismatch() { return {Kind::HistoryMismatch, {}}; }
    // The owner's git is at work in the repository (history/owner_git.hpp): nothing was
    // written, and the same commit is tried again later.
    static GitError owner_git(std::string t) { return {Kind::OwnerGit, std::move(t)}; }

    // The text shown to the user unchanged.
    std::string display() const;
};

}  // namespace nuvrel::history
