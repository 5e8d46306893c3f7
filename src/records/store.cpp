/*
 * Reads and rewrites whole record files, with or without encryption. A rewrite makes sure the
 * directory exists, takes the lock, reads the old text, lets the caller's callback produce the new
 * text, seals that if a key was given and writes it. A file that cannot be read, or that the
 * callback refuses, is renamed out of the way before the callback is asked again with null.
 */
#include "records/store.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "base/expected.hpp"
#include "base/file_lock.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "pages/internal_records.hpp"

namespace nuvrel::records {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "nuvrel_lib::records";

bool exists_here(const fs::path& p) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and its name is not taken for free.
    return fs::exists(fs::symlink_status(p, ec));
}

// Keeps the bytes of a file that cannot be used under a fresh name beside it, so that the
// write that follows replaces nothing anyone could still want.
std::expected<void, base::IoError> set_aside(const fs::path& file) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    fs::path keep;
    // The first try has no counter: with ms 5000 the suffixes are ".unreadable-5000", then
    // ".unreadable-5000-1" and so on up to "-1000", after which the loop gives up.
    for (int n = 0;; ++n) {
        keep = file;
        keep += n == 0 ? fmt::format(".unreadable-{}", ms) : fmt::format(".unreadable-{}-{}", ms, n);
        // The name must be free before the rename, because a rename onto an existing file would
        // replace it.
        if (!exists_here(keep)) break;
        if (n == 1000) return std::unexpected(base::IoError::other("no free name to keep an unreadable record file"));
    }
    std::error_code ec;
    fs::rename(file, keep, ec);
    if (ec) {
        base::log::warn(kTarget, "[records] {} could not be used and could not be kept aside: {}",
                        file.filename().string(), ec.message());
        return std::unexpected(base::IoError::from_errno(ec.value()));
    }
    base::log::warn(kTarget, "[records] {} could not be used; kept it as {} before writing a new one",
                    file.filename().string(), keep.filename().string());
    return {};
}

// A sealed store's plain text is gone from memory once the command is done with it.
struct WipedText {
    // A reference, so the destructor wipes whatever the optional holds at that moment and not what
    // it held when the guard was made.
    std::optional<std::string>& text;
    bool sealed;
    ~WipedText() {
        if (sealed && text) base::secure_zero(text->data(), text->capacity());
    }
};

}  // namespace

fs::path store_file(const fs::path& vault_dir, std::string_view name) {
    return pages::internal_dir(vault_dir) / std::string(name);
}

std::optional<std::string> read_store_text(const fs::path& vault_dir, std::string_view name, const StoreForm& form) {
    const fs::path file = store_file(vault_dir, name);
    if (form.key) {
        auto text = pages::read_internal_file(file, *form.key);
        if (!text) return std::nullopt;
        return std::string(text->view());
    }
    auto text = base::read_regular_file(file);
    if (!text || !base::utf8::is_valid(*text)) return std::nullopt;
    return std::move(*text);
}

std::expected<void, base::IoError> rewrite_store(const fs::path& vault_dir, std::string_view name,
                                                 const Rewrite& rewrite, const StoreForm& form) {
    // The lock file lies in this directory, so the directory has to exist before the lock can be
    // acquired.
    NUVREL_CHECK(pages::ensure_internal_dir(vault_dir));
    const fs::path file = store_file(vault_dir, name);
    fs::path lock_file = file;
    lock_file += ".lock";
    auto lock = base::FileLock::acquire(lock_file);
    NUVREL_CHECK(lock);

    std::optional<std::string> current;
    std::optional<std::string> next;
    // The guards are declared after the two optionals and are therefore destroyed first, while the
    // strings they wipe are still alive.
    const WipedText wipe_current{current, form.key.has_value()};
    const WipedText wipe_next{next, form.key.has_value()};
    if (!exists_here(file)) {
        next = rewrite(nullptr);
    } else {
        current = read_store_text(vault_dir, name, form);
        if (current) next = rewrite(&*current);
        // Reached without a text either because the read failed or because the callback refused
        // what it got. The callback can thus run twice in one rewrite and must build its result
        // afresh on each call.
        if (!next) {
            NUVREL_CHECK(set_aside(file));
            next = rewrite(nullptr);
        }
    }
    if (!next) return std::unexpected(base::IoError::other("record store produced no content"));

    std::string out;
    if (form.key) {
        auto sealed = pages::encrypt_value(*next, *form.key);
        NUVREL_CHECK(sealed);
        out = std::move(*sealed);
    } else {
        out = std::move(*next);
    }
    return pages::write_internal_file(file, out);
}

}  // namespace nuvrel::records
