// Media commands: attachments saved from bytes or a picked file, read back, exported, counted,
// found in pages, sealed and unsealed, deleted; pictures transformed before they are stored,
// or previewed. The store and the image pipeline are the media module's.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/open_vault.hpp"
#include "commands/page_replies.hpp"
#include "commands/register.hpp"
#include "history/git_state.hpp"
#include "media/store.hpp"
#include "media/transform.hpp"
#include "pages/export_guard.hpp"
#include "pages/page.hpp"
#include "pages/page_ops.hpp"
#include "pages/vault_files.hpp"
#include "pages/walk.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

namespace fs = std::filesystem;
using pages::PageError;
using pages::PageResult;

// A byte array argument, read straight from the parsed value: a copy per element into the
// strict reader's values would cost far more than the bytes.
std::expected<std::vector<std::uint8_t>, std::string> bytes_arg(const Call& c, std::string_view key) {
    NUVREL_TRY(m, c.member(key, false));
    if (!m->is_array())
        return std::unexpected(
            c.invalid_args(key, base::json::invalid_type(base::json::from_nlohmann(*m), "a sequence").message));
    std::vector<std::uint8_t> out;
    out.reserve(m->size());
    for (const auto& e : *m) {
        // The quick path takes an unsigned number up to 255 as it is. Anything else, such as 256,
        // -1 or a string, goes to the strict reader below, whose message then becomes the argument
        // error.
        if (e.is_number_unsigned() && e.get<std::uint64_t>() <= 255) {
            out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
            continue;
        }
        auto r = base::json::read_as<std::uint8_t>(base::json::from_nlohmann(e));
        if (!r) return std::unexpected(c.invalid_args(key, r.error().message));
        out.push_back(*r);
    }
    return out;
}

// Shared by the two transforming saves and the two previews, so a picture is previewed and stored
// from parameters read by the same rules.
std::expected<media::ImageTransformParams, std::string> params_arg(const Call& c) {
    return c.arg_record<media::ImageTransformParams>(
        "params", [](const JsonValue& v) -> std::expected<media::ImageTransformParams, std::string> {
            auto r = media::read_transform_params(base::json::from_nlohmann(v));
            if (!r) return std::unexpected(r.error().to_string());
            return std::move(*r);
        });
}

// The settings' size limit and, when sealing is asked, the key it needs.
std::expected<media::MediaSaveOptions, std::string> prepare_media_save(const OpenVault& v, bool encrypt) {
    media::MediaSaveOptions o;
    o.vault_dir = v.dir;
    // Read from the vault's config for each save, so the limit belongs to the vault being written
    // to.
    o.size_limit = media::attachment_limit_bytes(vault::read_config(v.dir).attachment_size_limit_mb);
    o.seal = encrypt;
    o.key = v.vault->get_master_key();
    // The key is put in whenever there is one, but its absence is an error only for a sealed save;
    // an unsealed one goes on with an empty key.
    if (encrypt && !o.key) return std::unexpected(std::string("vault not open"));
    return o;
}

// A picked file to save into the vault: the file is judged before the vault is looked at.
struct PickedSave {
    // The path that passed the source check. The file is opened by this one; the path as sent
    // serves for names and extensions.
    fs::path canonical;
    // Carries the folder and the git state; its search and key members stay empty.
    OpenVault vault;
    // The key for sealing travels here, not in the vault member.
    media::MediaSaveOptions opts;
};

// The common start of the two saves from a picked file. It fails in a fixed order: missing states,
// a source path that is not allowed, no open vault, then a missing key when sealing is asked.
std::expected<PickedSave, std::string> open_picked_save(const Call& c, std::string_view source, bool encrypt) {
    NUVREL_TRY(state, c.state<VaultState>("state"));
    NUVREL_TRY(git, c.state<GitState>("gitState"));
    auto canonical = media::check_source_path_allowed(source);
    if (!canonical) return page_error_message(canonical.error());
    auto dir = state->get_vault_path();
    if (!dir) return page_error_message(PageError::vault_not_open());
    // Filled in by hand because open_vault would answer for a closed vault before the file was
    // judged. The search state is null and the key is empty, so users of this value must not
    // dereference them.
    OpenVault v{state, nullptr, git, *dir, std::nullopt};
    // The options are built from v while it still holds its folder; v is moved away on the next
    // line.
    NUVREL_TRY(opts, prepare_media_save(v, encrypt));
    return PickedSave{std::move(*canonical), std::move(v), std::move(opts)};
}

// A blocking task that throws is reported as the I/O error with the failure's text.
template <class F>
Outcome blocking(F&& body) {
    try {
        // The body runs on the calling thread and ends before this returns, so the lambdas passed
        // in may capture a handler's locals by reference.
        return body();
    } catch (const std::exception& e) {
        return page_error_message(PageError::io(base::IoError::other(e.what())));
    }
}

// Not UTF-8: repaired as the page texts are, before it becomes JSON.
std::string lossy_json_string(std::string_view text) {
    return base::json::compact(nlohmann::ordered_json(base::utf8::lossy(text)));
}

// The last component of a path as sent (a trailing "/" ignored; "." and ".." name nothing).
std::string last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // For "/home/a/pic.png/" the loop drops the last slash and this one leaves "pic.png"; a path
    // without a slash is the name itself. For "/" the loop stops at one character and the name
    // comes out empty.
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == ".." || name == "/") return {};
    return std::string(name);
}

// The common end of the saves and of the sealing change. The file is already on disk here, so a
// failed history entry is ignored and the caller still gets the media info.
Outcome record_and_reply(GitState& git, const std::string& title, const media::MediaInfo& info) {
    (void)history::record_git_change(git, title);
    return media::media_info_json(info);
}

// A picked file: its accepted canonical path opened once; nothing above `cap` is read.
PageResult<std::vector<std::uint8_t>> read_picked(const fs::path& canonical, std::string_view as_sent,
                                                  std::uint64_t cap, std::uint64_t& size_out) {
    auto file = media::SourceFile::open(canonical, as_sent);
    NUVREL_CHECK(file);
    // Set before the cap is applied: a file above the cap and an empty file both give empty bytes,
    // and only the size tells them apart. Callers must compare it with their cap before they use
    // the bytes.
    size_out = file->size();
    if (file->size() > cap) return std::vector<std::uint8_t>{};
    // The cap is passed again because the file may have grown since its size was taken.
    return file->read(cap);
}

// Adds the files directly in one folder to the running totals; subfolders are not entered. Only a
// failure to list the folder is reported, through `fail`, which the caller has to check since the
// totals may then be partly raised.
void count_media_dir(const fs::path& dir, std::uint64_t& files, std::uint64_t& bytes, std::error_code& fail) {
    fs::directory_iterator it(dir, fail);
    if (fail) return;
    // A failed step turns the iterator into the end one, so the loop stops with `fail` still set
    // for the caller.
    for (; it != fs::directory_iterator(); it.increment(fail)) {
        if (fail) return;
        std::error_code ec;
        // status follows links: a link to a folder is skipped like a folder, and a link to a file
        // counts with the size of its target.
        const fs::file_status st = it->status(ec);
        if (ec || fs::is_directory(st)) continue;
        const auto size = fs::file_size(it->path(), ec);
        // An entry whose size can't be read adds to neither total, so the count and the bytes
        // speak of the same files.
        if (ec) continue;
        ++files;
        bytes += size;
    }
}

// Returns the number of files and their bytes, in that order. The tree is walked with a stack of
// its own, so deep nesting costs no call depth.
PageResult<std::pair<std::uint64_t, std::uint64_t>> media_usage(const fs::path& vault_dir) {
    std::error_code ec;
    // The vault's real path, needed because each folder's real path is compared with it below; a
    // vault reached through a link would otherwise not match its own folders.
    const fs::path root = fs::canonical(vault_dir, ec);
    if (ec) return std::unexpected(PageError::io(ec));
    std::uint64_t files = 0, bytes = 0;
    // Folders are judged where they really are: each is walked once, never outside the vault
    // or inside its dot folders, so a cycle of links ends.
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<fs::path> stack{vault_dir};
    // Device and inode name a folder whichever path led to it. The answer is true the first time
    // only; a folder that can't be examined gives false and is passed over like a repeat.
    auto first_visit = [&](const fs::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return false;
        return seen.insert({st.st_dev, st.st_ino}).second;
    };
    // The vault folder itself is entered first, so a link back to it from below does not start the
    // walk again.
    first_visit(vault_dir);
    while (!stack.empty()) {
        const fs::path dir = std::move(stack.back());
        stack.pop_back();
        fs::directory_iterator it(dir, ec);
        if (ec) return std::unexpected(PageError::io(ec));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return std::unexpected(PageError::io(ec));
            // Errors of a single entry have their own code and only skip that entry, while a
            // folder that can't be opened ends the whole count with an error.
            std::error_code sec;
            const fs::file_status st = it->status(sec);
            // Links are followed here too, so a link to a folder gets past this line and is judged
            // by its real path below.
            if (sec || !fs::is_directory(st)) continue;
            const std::string name = it->path().filename().string();
            if (name.starts_with('.')) continue;
            const fs::path real = fs::canonical(it->path(), sec);
            // first_visit comes last because asking it records the folder. With a folder b and a
            // link to it in a, whichever is met first is walked and the other is skipped.
            if (sec || !pages::is_vault_content_path(root, real) || !first_visit(it->path())) continue;
            if (name == "_media") {
                count_media_dir(it->path(), files, bytes, ec);
                if (ec) return std::unexpected(PageError::io(ec));
                // A _media folder is not put on the stack, so folders inside it are neither walked
                // nor counted.
                continue;
            }
            stack.push_back(it->path());
        }
    }
    return std::pair{files, bytes};
}

struct References {
    // Paths relative to the vault, sorted, each page once however often it links to the file.
    std::vector<std::string> pages;
    // Encrypted pages of the folder whose text was not searched. Above zero, the list of pages may
    // be incomplete.
    std::uint64_t unchecked_encrypted = 0;
};

// Finds the pages of one folder that link to a media file, by searching their text for the link as
// Markdown writes it. md_path is compared as sent, so another spelling of the same path does not
// match.
PageResult<References> media_references(const fs::path& vault_dir, std::string_view folder, std::string_view md_path) {
    NUVREL_CHECK(pages::validate_folder_path(folder));
    // The closing slash keeps "notes" from taking in pages of "notes2".
    const std::string prefix = pages::checked_folder_path(folder) + "/";
    // The character after the path ends it: a bracket for a plain link, a space for one followed
    // by a title. A search for _media/a.pn thus does not find _media/a.png.
    const std::string closed = fmt::format("]({})", md_path);
    const std::string titled = fmt::format("]({} ", md_path);
    References out;
    pages::walk_page_files(vault_dir, [&](const pages::WalkedFile& f) {
        // Only pages directly in the folder count: with the prefix "work/", "work/a.md" goes on,
        // while "work/sub/b.md" has a further slash and is skipped.
        if (!f.relative.starts_with(prefix) || f.relative.find('/', prefix.size()) != std::string::npos) return;
        // Read beneath the vault, as every page is: a folder flipped to a link since the walk
        // leads nowhere else.
        auto page = pages::load_page(vault_dir, f.relative);
        // A page that fails to load appears in neither result.
        if (!page) return;
        if (page->meta.encrypted) {
            ++out.unchecked_encrypted;
            return;
        }
        if (page->content.find(closed) != std::string::npos || page->content.find(titled) != std::string::npos)
            out.pages.push_back(f.relative);
    });
    // Sorting makes the reply independent of the order in which the walk meets the files.
    std::sort(out.pages.begin(), out.pages.end());
    return out;
}

}  // namespace

// Handlers read their arguments before they look for the vault, so a bad argument is reported even
// when no vault is open. Work that may throw is mostly wrapped in blocking, which turns an
// exception into an error reply.
void register_media_commands(Bindings& b) {
    b.bind("save_media_from_path", [](Call& c) -> Outcome {
        NUVREL_TRY(folder, c.arg<std::string>("folder"));
        NUVREL_TRY(source, c.arg<std::string>("sourcePath"));
        NUVREL_TRY(encrypt, c.arg<bool>("encrypt"));
        NUVREL_TRY(picked, open_picked_save(c, source, encrypt));
        const auto& [canonical, v, opts] = picked;
        std::uint64_t size = 0;
        // The cap here is the fixed maximum; the vault's own limit goes to write_media_file with
        // the bytes.
        auto bytes = read_picked(canonical, source, media::kMaxAttachmentBytes, size);
        if (!bytes) return page_error_message(bytes.error());
        // Above the cap the bytes are empty, so without this check an empty attachment would be
        // written. The text names the smaller of the two limits, the one that really holds for
        // this vault.
        if (size > media::kMaxAttachmentBytes)
            return page_error_message(PageError::invalid_media(
                media::too_large_text(size, std::min(opts.size_limit, media::kMaxAttachmentBytes))));
        // Taken from the path as sent, not from the canonical one: a picked link pic.png that
        // leads to a file named 001 still gives the extension png. A name that is not valid UTF-8
        // gives no extension.
        const std::string name = last_component(source);
        const std::string ext = base::utf8::is_valid(name) ? media::name_extension(name) : std::string();
        auto info = media::write_media_file(opts.vault_dir, folder, *bytes, ext, opts.size_limit, opts.seal, opts.key);
        if (!info) return page_error_message(info.error());
        return record_and_reply(*v.git, fmt::format("Added media: {}", info->md_path), *info);
    });

    b.bind("resolve_media_path", [](Call& c) -> Outcome {
        NUVREL_TRY(folder, c.arg<std::string>("folder"));
        NUVREL_TRY(md, c.arg<std::string>("mdPath"));
        NUVREL_TRY(v, open_vault(c));
        auto path = media::validate_media_path(v.dir, folder, md);
        if (!path) return page_error_message(path.error());
        return lossy_json_string(path->native());
    });

    b.bind("delete_media", [](Call& c) -> Outcome {
        NUVREL_TRY(rel, c.arg<std::string>("relPath"));
        // The key is not asked for, as a file is deleted without being read.
        NUVREL_TRY(v, open_vault(c, {.git = true}));
        // History is written only after the delete succeeded. Its own failure is ignored, because
        // the file is already gone.
        if (auto gone = media::delete_media_file(v.dir, rel); !gone) return page_error_message(gone.error());
        (void)history::record_git_change(*v.git, fmt::format("Deleted media: {}", rel));
        return std::string("null");
    });

    b.bind("save_media", [](Call& c) -> Outcome {
        NUVREL_TRY(folder, c.arg<std::string>("folder"));
        NUVREL_TRY(data, bytes_arg(c, "data"));
        NUVREL_TRY(ext, c.arg<std::string>("extension"));
        NUVREL_TRY(encrypt, c.arg<bool>("encrypt"));
        NUVREL_TRY(v, open_vault(c, {.git = true}));
        // A sealed save without a key is refused here, before anything is written.
        NUVREL_TRY(opts, prepare_media_save(v, encrypt));
        return blocking([&]() -> Outcome {
            auto info =
                media::write_media_file(opts.vault_dir, folder, data, ext, opts.size_limit, opts.seal, opts.key);
            if (!info) return page_error_message(info.error());
            return record_and_reply(*v.git, fmt::format("Added media: {}", info->md_path), *info);
        });
    });

    b.bind("read_media_data_url", [](Call& c) -> Outcome {
        NUVREL_TRY(folder, c.arg<std::string>("folder"));
        NUVREL_TRY(md, c.arg<std::string>("mdPath"));
        NUVREL_TRY(include, c.arg<bool>("includeData"));
        NUVREL_TRY(v, open_vault(c));
        // May be empty. It is passed on as it is, and only the branch that reads the content uses
        // it.
        const auto key = v.vault->get_master_key();
        return blocking([&]() -> Outcome {
            auto file = media::open_media_file(v.dir, folder, md);
            if (!file) return page_error_message(file.error());
            const std::string name = base::utf8::lossy(file->path.filename().native());
            const std::string ext = base::utf8::to_lower(media::name_extension(name));
            nlohmann::ordered_json j;
            // Both branches fill the same three fields, so the reply has one shape. With data the
            // whole file is read; without it only the open file's status and a probe for the seal
            // are needed.
            if (include) {
                auto content = media::read_media_file(*file, key);
                if (!content) return page_error_message(content.error());
                j["data_url"] = media::media_data_url(ext, content->bytes);
                j["sealed"] = content->sealed;
                // The size of the bytes as handed back, not of the file on disk.
                j["size"] = content->bytes.size();
            } else {
                struct stat st {};
                // A negative descriptor means the file could not be opened, and the reason is then
                // kept in `absent`; errno is used only when fstat itself failed.
                if (file->opened.fd() < 0 || ::fstat(file->opened.fd(), &st) != 0)
                    return page_error_message(
                        PageError::io(base::IoError::from_errno(file->opened.fd() < 0 ? file->absent : errno)));
                const bool sealed = media::probe_sealed(file->opened.fd());
                auto size = static_cast<std::uint64_t>(st.st_size);
                // A sealed file is reported 44 bytes smaller than it is stored: 1044 becomes 1000.
                // The size is unsigned, so one below 44, such as 30, is set to 0 instead of
                // wrapping to a huge number.
                if (sealed) size = size < 44 ? 0 : size - 44;
                j["data_url"] = "";
                j["sealed"] = sealed;
                j["size"] = size;
            }
            j["name"] = name;
            j["ext"] = ext;
            // Built from the checked form of the folder, while md_path goes back just as it was
            // sent.
            j["rel_path"] = fmt::format("{}/{}", pages::checked_folder_path(folder), md);
            j["md_path"] = md;
            return base::json::compact(j);
        });
    });

    b.bind("export_media", [](Call& c) -> Outcome {
        NUVREL_TRY(rel, c.arg<std::string>("relPath"));
        NUVREL_TRY(dest, c.arg<std::string>("destPath"));
        NUVREL_TRY(v, open_vault(c));
        // The destination is judged before the file is opened or unsealed, so a refused export
        // touches nothing.
        if (auto ok = pages::ensure_export_outside_vault(v.dir, dest); !ok) return page_error_message(ok.error());
        const auto key = v.vault->get_master_key();
        return blocking([&]() -> Outcome {
            auto file = media::open_media_reference(v.dir, rel);
            if (!file) return page_error_message(file.error());
            // The key is needed when the file is sealed; what is exported is the content itself,
            // without the seal.
            auto content = media::read_media_file(*file, key);
            if (!content) return page_error_message(content.error());
            // Written beside the destination and renamed over it: a failure keeps what was there.
            if (auto r = base::atomic_write(fs::path(dest), content->bytes); !r)
                return page_error_message(PageError::io(r.error()));
            return std::string("null");
        });
    });

    b.bind("media_usage", [](Call& c) -> Outcome {
        NUVREL_TRY(v, open_vault(c));
        return blocking([&]() -> Outcome {
            // One failed folder fails the command, so a partial sum is not passed off as the
            // usage.
            auto usage = media_usage(v.dir);
            if (!usage) return page_error_message(usage.error());
            nlohmann::ordered_json j;
            j["files"] = usage->first;
            j["bytes"] = usage->second;
            return base::json::compact(j);
        });
    });

    b.bind("media_references", [](Call& c) -> Outcome {
        NUVREL_TRY(folder, c.arg<std::string>("folder"));
        NUVREL_TRY(md, c.arg<std::string>("mdPath"));
        NUVREL_TRY(v, open_vault(c));
        return blocking([&]() -> Outcome {
            // The count of unsearched encrypted pages goes out beside the list, so the user of the
            // reply can tell "no references" from "none found".
            auto refs = media_references(v.dir, folder, md);
            if (!refs) return page_error_message(refs.error());
            nlohmann::ordered_json j;
            j["pages"] = refs->pages;
            j["unchecked_encrypted"] = refs->unchecked_encrypted;
            return base::json::compact(j);
        });
    });

    b.bind("set_media_sealed", [](Call& c) -> Outcome {
        NUVREL_TRY(rel, c.arg<std::string>("relPath"));
        NUVREL_TRY(encrypt, c.arg<bool>("encrypt"));
        // The key is required in both directions: to read a file that is sealed and to seal one
        // that is not. open_vault fails without it, which is why *v.key may be dereferenced below.
        NUVREL_TRY(v, open_vault(c, {.git = true, .key = true}));
        return blocking([&]() -> Outcome {
            auto file = media::open_media_reference(v.dir, rel);
            if (!file) return page_error_message(file.error());
            auto content = media::read_media_file(*file, v.key);
            if (!content) return page_error_message(content.error());
            // A file already in the wanted state is not rewritten, but the command still records a
            // history entry and replies as after a change.
            if (content->sealed != encrypt)
                if (auto r = media::rewrite_media_file(*file, content->bytes, encrypt, *v.key); !r)
                    return page_error_message(r.error());
            const std::string name = base::utf8::lossy(file->path.filename().native());
            // The size is that of the unsealed content, so it stays the same whichever way the
            // file was changed. The paths are repaired to UTF-8 because they go into the JSON
            // reply.
            media::MediaInfo info{rel, "_media/" + name, base::utf8::lossy(file->path.native()), content->bytes.size(),
                                  encrypt};
            return record_and_reply(*v.git, fmt::format("{} media: {}", encrypt ? "Encrypted" : "Decrypted", rel),
                                    info);
        });
    });

    b.bind("stat_source_file", [](Call& c) -> Outcome {
        NUVREL_TRY(source, c.arg<std::string>("sourcePath"));
        // The same check as the saves from a picked file make, so a path refused there is refused
        // here too.
        auto canonical = media::check_source_path_allowed(source);
        if (!canonical) return page_error_message(canonical.error());
        struct stat st {};
        // Looks at the accepted canonical path without reading the content. Name and extension
        // below come from the path as sent: a link Pic.PNG gives the name "Pic.PNG", the extension
        // "png" and the size of its target.
        if (::stat(canonical->c_str(), &st) != 0)
            return page_error_message(PageError::io(base::IoError::from_errno(errno)));
        const std::string name = base::utf8::lossy(last_component(source));
        nlohmann::ordered_json j;
        j["name"] = name;
        j["ext"] = base::utf8::to_lower(media::name_extension(name));
        j["size"] = static_cast<std::uint64_t>(st.st_size);
        return base::json::compact(j);
    });

    b.bind("process_and_save_media_bytes", [](Call& c) -> Outcome {
        NUVREL_TRY(folder, c.arg<std::string>("folder"));
        NUVREL_TRY(data, bytes_arg(c, "data"));
        NUVREL_TRY(ext, c.arg<std::string>("extension"));
        NUVREL_TRY(params, params_arg(c));
        NUVREL_TRY(encrypt, c.arg<bool>("encrypt"));
        NUVREL_TRY(v, open_vault(c, {.git = true}));
        NUVREL_TRY(opts, prepare_media_save(v, encrypt));
        return blocking([&]() -> Outcome {
            // The bytes come with the request, so there is no source path to check; the extension
            // sent along stands in for the file name.
            auto info = media::transform_and_save_image(opts, folder, data, ext, params);
            if (!info) return page_error_message(info.error());
            return record_and_reply(*v.git, fmt::format("Added media: {}", info->md_path), *info);
        });
    });

    b.bind("process_and_save_media", [](Call& c) -> Outcome {
        NUVREL_TRY(folder, c.arg<std::string>("folder"));
        NUVREL_TRY(source, c.arg<std::string>("sourcePath"));
        NUVREL_TRY(params, params_arg(c));
        NUVREL_TRY(encrypt, c.arg<bool>("encrypt"));
        NUVREL_TRY(picked, open_picked_save(c, source, encrypt));
        const auto& [canonical, v, opts] = picked;
        return blocking([&]() -> Outcome {
            const std::string ext = media::source_extension(source);
            // Judged by the extension before the file is opened, so a file of another kind is not
            // read at all.
            if (!media::is_raster_extension(ext)) return page_error_message(media::not_raster_error(ext, false));
            std::uint64_t size = 0;
            auto bytes = read_picked(canonical, source, media::kMaxSourceBytes, size);
            if (!bytes) return page_error_message(bytes.error());
            // Both numbers are checked: the size taken when the file was opened, with which a
            // large file gives empty bytes, and the count really read, in case the file grew
            // meanwhile. The error names the larger one.
            if (size > media::kMaxSourceBytes || bytes->size() > media::kMaxSourceBytes)
                return page_error_message(media::source_too_large_error(std::max<std::uint64_t>(size, bytes->size())));
            auto info = media::transform_and_save_image(opts, folder, *bytes, ext, params);
            if (!info) return page_error_message(info.error());
            return record_and_reply(*v.git, fmt::format("Added media: {}", info->md_path), *info);
        });
    });

    // Neither preview looks up a vault state or records history, so both work with no vault open.
    b.bind("preview_image_transform_bytes", [](Call& c) -> Outcome {
        NUVREL_TRY(data, bytes_arg(c, "data"));
        NUVREL_TRY(ext, c.arg<std::string>("extension"));
        NUVREL_TRY(params, params_arg(c));
        return blocking([&]() -> Outcome {
            auto preview = media::render_image_preview(data, ext, params);
            if (!preview) return page_error_message(preview.error());
            return media::preview_json(*preview);
        });
    });

    b.bind("preview_image_transform", [](Call& c) -> Outcome {
        NUVREL_TRY(source, c.arg<std::string>("sourcePath"));
        NUVREL_TRY(params, params_arg(c));
        // A preview reads the user's file as a save does, so it goes through the same path check
        // first.
        auto canonical = media::check_source_path_allowed(source);
        if (!canonical) return page_error_message(canonical.error());
        return blocking([&]() -> Outcome {
            const std::string ext = media::source_extension(source);
            if (!media::is_raster_extension(ext)) return page_error_message(media::not_raster_error(ext, true));
            std::uint64_t size = 0;
            // The same cap as for the transforming save, so a picture too large to be processed is
            // refused already at the preview.
            auto bytes = read_picked(*canonical, source, media::kMaxSourceBytes, size);
            if (!bytes) return page_error_message(bytes.error());
            if (size > media::kMaxSourceBytes || bytes->size() > media::kMaxSourceBytes)
                return page_error_message(media::source_too_large_error(std::max<std::uint64_t>(size, bytes->size())));
            auto preview = media::render_image_preview(*bytes, ext, params);
            if (!preview) return page_error_message(preview.error());
            return media::preview_json(*preview);
        });
    });
}

}  // namespace nuvrel::commands
