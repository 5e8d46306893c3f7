#include "transfer/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "crypto/value_cipher.hpp"
#include "pages/export_guard.hpp"
#include "pages/log_targets.hpp"
#include "pages/secret.hpp"
#include "pages/secret_walk.hpp"
#include "pages/walk.hpp"
#include "transfer/zip_aes.hpp"
#include "transfer/zip_library.hpp"

namespace fs = std::filesystem;

namespace nuvrel::transfer {
namespace export_detail {
namespace {

using pages::PageError;

// Lines joined with LF into wiped storage.
class JoinedLines {
public:
    void line(std::string_view s) {
        if (!first_) out_.append("\n");
        out_.append(s);
        first_ = false;
    }
    void final_break() { out_.append("\n"); }
    base::SecretString take() { return std::move(out_); }

private:
    base::SecretString out_;
    bool first_ = true;
};

PageError os_error(int e) {
    return PageError::io(base::IoError::from_errno(e));
}

// The private folder beside the target where the archive is built, removed with whatever it
// holds unless the archive was moved out of it.
class BuildFolder {
public:
    static pages::PageResult<BuildFolder> make(const fs::path& target) {
        fs::path parent = target.parent_path();
        if (parent.empty()) parent = ".";
        std::string tmpl = (parent / ".nuvrel-export-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return std::unexpected(os_error(errno));
        BuildFolder b;
        b.dir_ = tmpl;
        return b;
    }
    BuildFolder() = default;
    BuildFolder(BuildFolder&& o) noexcept : dir_(std::move(o.dir_)) { o.dir_.clear(); }
    BuildFolder& operator=(BuildFolder&&) = delete;
    ~BuildFolder() {
        if (dir_.empty()) return;
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const noexcept { return dir_; }

private:
    fs::path dir_;
};

// Restricts the finished file, flushes it and renames it over the target; the folder holding
// the target is flushed too, so the replacement outlives a crash.
pages::PageResult<void> publish(const fs::path& built, const fs::path& target) {
    const int fd = ::open(built.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    int err = 0;
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) err = errno;
    ::close(fd);
    if (err) return std::unexpected(os_error(err));
    if (::rename(built.c_str(), target.c_str()) != 0) return std::unexpected(os_error(errno));
    fs::path parent = target.parent_path();
    if (parent.empty()) parent = ".";
    if (const int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// What the entries of an archive under a password share: their keys, made ahead on other
// threads, and one raw Deflate stream set as libzip sets its own (level 6, no header, 32 KiB
// window, memory level 9), so each entry's compressed bytes are those libzip would write.
class SealedEntries {
public:
    SealedEntries(std::string_view password, std::size_t count) : keys_(password, count) {
        stream_ok_ = ::deflateInit2(&stream_, 6, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~SealedEntries() {
        if (stream_ok_) ::deflateEnd(&stream_);
    }
    SealedEntries(const SealedEntries&) = delete;
    SealedEntries& operator=(const SealedEntries&) = delete;

    // `text` compressed and sealed under fresh keys into `out`; false when any step fails.
    bool seal(std::string_view text, base::SecretBytes& out) {
        if (!stream_ok_ || ::deflateReset(&stream_) != Z_OK) return false;
        compressed_.resize(::deflateBound(&stream_, text.size()));
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream_.avail_in = static_cast<uInt>(text.size());
        stream_.next_out = compressed_.data();
        stream_.avail_out = static_cast<uInt>(compressed_.size());
        const bool deflated = ::deflate(&stream_, Z_FINISH) == Z_STREAM_END;
        const std::size_t n = compressed_.size() - stream_.avail_out;
        const auto keys = deflated ? keys_.take() : std::nullopt;
        const bool ok = keys && seal_zip_aes(*keys, std::span(compressed_).first(n), out);
        base::secure_zero(compressed_.data(), n);
        return ok;
    }

private:
    ZipAesKeyMaker keys_;
    z_stream stream_{};
    bool stream_ok_ = false;
    base::SecretBytes compressed_;
};

// One archive entry. Its page is read, decrypted and rendered only when the writer pulls it,
// and wiped as soon as the writer is done with it, so the archive never holds more than one
// page in the clear. Under a password the entry hands the writer its data already compressed
// and sealed, and the writer only copies it.
struct EntrySource {
    fs::path file;
    std::span<const std::uint8_t> key;
    time_t mtime = 0;
    SealedEntries* sealing = nullptr;
    std::optional<base::SecretString> text;  // reset, not only wiped, so its memory goes too
    base::SecretBytes sealed;
    std::size_t pos = 0;
    bool rendered = false;
    // The writer asks for the size again once the entry is written; the page is not rendered
    // (and held to the end) a second time for that.
    std::optional<std::size_t> size;
    std::size_t sealed_size = 0;
    std::uint32_t crc = 0;
    zip_error_t error{};

    void render_text() {
        // A page that changed or went since the walk is written empty: a failure while writing
        // an entry does not stop the export.
        auto raw = pages::read_walked_file(file);
        if (!raw) return;
        base::SecretString held(*raw);
        base::secure_zero(raw->data(), raw->size());
        auto parsed = pages::parse_page_text(held.view());
        if (!parsed) return;
        pages::PageMeta meta = parsed->meta;
        const base::SecretString body = exported_body(parsed->meta, parsed->body, key);
        base::secure_zero(parsed->body.data(), parsed->body.size());
        meta.encrypted = false;
        auto out = pages::render_page_text(meta, body.view());
        if (!out) return;
        text.emplace(*out);
        base::secure_zero(out->data(), out->size());
    }
    // False when the entry could not be sealed.
    bool render() {
        if (rendered) return true;
        rendered = true;
        render_text();
        if (!sealing) return true;
        const std::string_view t = text ? text->view() : std::string_view();
        size = t.size();
        crc = static_cast<std::uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(t.data()), static_cast<uInt>(t.size())));
        const bool ok = sealing->seal(t, sealed);
        text.reset();
        sealed_size = sealed.size();
        if (!ok) {
            release();
            zip_library().zip_error_set(&error, ZIP_ER_INTERNAL, 0);
        }
        return ok;
    }
    std::string_view view() const noexcept {
        if (sealing) return base::as_text(sealed);
        return text ? text->view() : std::string_view();
    }
    void release() {
        text.reset();
        sealed = base::SecretBytes();
        pos = 0;
        rendered = false;
    }
};

zip_int64_t entry_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* e = static_cast<EntrySource*>(user);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            if (!e->render()) return -1;
            e->pos = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            const std::string_view t = e->view();
            const std::size_t n = std::min<std::size_t>(len, t.size() - e->pos);
            if (n) std::memcpy(data, t.data() + e->pos, n);
            e->pos += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            e->release();
            return 0;
        case ZIP_SOURCE_STAT: {
            // The size is given, so the writer needs no large-file fields.
            if (!e->size) {
                if (!e->render()) return -1;
                if (!e->sealing) e->size = e->view().size();
            }
            auto* st = static_cast<zip_stat_t*>(data);
            zip_library().zip_stat_init(st);
            st->size = *e->size;
            st->mtime = e->mtime;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            if (e->sealing) {
                // Data already in the entry's method and sealed: the writer neither compresses
                // nor encrypts it again.
                st->comp_size = e->sealed_size;
                st->comp_method = ZIP_CM_DEFLATE;
                st->encryption_method = ZIP_EM_AES_256;
                st->crc = e->crc;
                st->valid |= ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_CRC;
            }
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_library().zip_error_to_data(&e->error, data, len);
        case ZIP_SOURCE_FREE:
            e->release();
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_library().zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                                ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_library().zip_error_set(&e->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// The archive of no entries: the end-of-central-directory record alone. libzip writes no file
// for an archive without entries.
constexpr std::uint8_t kEmptyArchive[22] = {'P', 'K', 5, 6};

}  // namespace
}  // namespace export_detail

using namespace export_detail;

std::string export_result_json(const ExportResult& r) {
    nlohmann::ordered_json j;
    j["pages_exported"] = r.pages_exported;
    j["secrets_exported"] = r.secrets_exported;
    j["file_path"] = r.file_path;
    return base::json::compact(j);
}

base::SecretString decrypt_secrets_for_export(std::string_view body, std::span<const std::uint8_t> key) {
    // Block extents are the page model's, the same the encryption used.
    const auto lines = pages::walk_body(body);
    const auto blocks = pages::outer_blocks(lines);
    JoinedLines out;
    std::size_t next = 0;
    for (const pages::BlockExtent& b : blocks) {
        for (; next <= b.open; ++next) out.line(lines[next].text);
        const std::size_t end = b.close == pages::kNoClose ? lines.size() : b.close;
        base::SecretString content;
        for (std::size_t i = b.open + 1; i < end; ++i) {
            if (i > b.open + 1) content.append("\n");
            content.append(lines[i].text);
        }
        if (b.close == pages::kNoClose) {
            out.line(content.view());
            next = lines.size();
            break;
        }
        const std::string_view t = base::utf8::trim(content.view());
        if (t.starts_with(crypto::kEncPrefix)) {
            auto plain = crypto::decrypt_value(key, t.substr(crypto::kEncPrefix.size()));
            if (plain) {
                out.line(plain->view());
            } else {
                base::log::warn(pages::kSecretLogTarget, "[secret] export decrypt failed, emitting placeholder: {}",
                                plain.error().to_string());
                out.line(kSecretExportPlaceholder);
            }
        } else {
            out.line(content.view());
        }
        out.line(":::");
        next = b.close + 1;
    }
    for (; next < lines.size(); ++next) out.line(lines[next].text);
    // The cut into lines leaves the body's final line break out.
    if (body.ends_with('\n')) out.final_break();
    return out.take();
}

base::SecretString decrypt_body_for_export(std::string_view body, std::span<const std::uint8_t> key) {
    auto plain = pages::decrypt_full_body(body, key);
    if (!plain) {
        base::log::warn(pages::kSecretLogTarget, "[secret] export full-body decrypt failed: {}",
                        plain.error().to_string());
        return base::SecretString(kBodyExportPlaceholder);
    }
    base::SecretString held(*plain);
    base::secure_zero(plain->data(), plain->size());
    return held;
}

base::SecretString exported_body(const pages::PageMeta& meta, std::string_view stored_body,
                                 std::span<const std::uint8_t> key) {
    if (!meta.encrypted) return decrypt_secrets_for_export(stored_body, key);
    const base::SecretString whole = decrypt_body_for_export(stored_body, key);
    return decrypt_secrets_for_export(whole.view(), key);
}

void walk_export_pages(const fs::path& vault_dir, const std::function<void(ExportPage&)>& visit) {
    pages::walk_page_files(vault_dir, [&](const pages::WalkedFile& f) {
        auto text = pages::read_walked_file(f.absolute);
        if (!text) return;
        auto parsed = pages::parse_page_text(*text);
        base::secure_zero(text->data(), text->size());
        if (!parsed) return;
        ExportPage page{f.relative, f.absolute, std::move(*parsed)};
        visit(page);
        base::secure_zero(page.page.body.data(), page.page.body.size());
    });
}

pages::PageResult<ExportResult> export_vault_complete(const fs::path& vault_dir, const std::string& file_path,
                                                      std::optional<std::string_view> password,
                                                      std::span<const std::uint8_t> key) {
    NUVREL_CHECK(pages::ensure_export_outside_vault(vault_dir, file_path));
    const bool encrypt = password && !password->empty();
    if (!encrypt) base::log::warn(pages::kSecretLogTarget, "[export] no password given: the archive is not encrypted");
    const base::SecretString pw(encrypt ? *password : std::string_view());

    const fs::path target(file_path);
    auto folder = BuildFolder::make(target);
    NUVREL_CHECK(folder);
    const fs::path built = folder->dir() / "archive.zip";

    if (const auto& lib = zip_library(); !lib.problem.empty())
        return std::unexpected(PageError::io(base::IoError::other(lib.problem)));
    int zerr = 0;
    zip_t* za = zip_library().zip_open(built.c_str(), ZIP_CREATE | ZIP_EXCL, &zerr);
    if (!za) {
        zip_error_t e;
        zip_library().zip_error_init_with_code(&e, zerr);
        std::string msg = zip_library().zip_error_strerror(&e);
        zip_library().zip_error_fini(&e);
        return std::unexpected(PageError::io(base::IoError::other(std::move(msg))));
    }
    // Entries keep stable addresses while libzip holds pointers to them.
    std::deque<EntrySource> sources;
    ExportResult result;
    result.file_path = file_path;
    walk_export_pages(vault_dir, [&](ExportPage& p) {
        result.secrets_exported += pages::list_secret_labels(p.page.body).size();
        pages::PageMeta meta = p.page.meta;
        meta.encrypted = false;
        if (!pages::render_page_text(meta, "")) return;
        struct stat st {};
        EntrySource& e = sources.emplace_back();
        e.file = p.file;
        e.key = key;
        e.mtime = ::lstat(p.file.c_str(), &st) == 0 ? st.st_mtime : ::time(nullptr);
        zip_library().zip_error_init(&e.error);
        zip_source_t* src = zip_library().zip_source_function(za, entry_callback, &e);
        if (!src) {
            sources.pop_back();
            return;
        }
        const zip_int64_t idx = zip_library().zip_file_add(za, p.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            zip_library().zip_source_free(src);
            return;
        }
        const auto i = static_cast<zip_uint64_t>(idx);
        (void)zip_library().zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6);
        // No password for libzip: the entry's data comes sealed (see SealedEntries).
        if (encrypt) (void)zip_library().zip_file_set_encryption(za, i, ZIP_EM_AES_256, nullptr);
        ++result.pages_exported;
    });
    // The keys are made on other threads from here on, while the writer compresses and writes.
    // libzip would take the password as a C string, up to its first NUL.
    std::optional<SealedEntries> sealing;
    if (encrypt && result.pages_exported > 0) {
        sealing.emplace(std::string_view(pw.data()), result.pages_exported);
        for (EntrySource& e : sources) e.sealing = &*sealing;
    }

    if (result.pages_exported == 0) {
        zip_library().zip_discard(za);
        auto f = base::create_private_file(built);
        NUVREL_CHECK_MAP(f, PageError::io);
        NUVREL_CHECK_MAP(f->write_all(kEmptyArchive), PageError::io);
        NUVREL_CHECK_MAP(f->close(), PageError::io);
    } else if (zip_library().zip_close(za) != 0) {
        std::string msg = "zip finalize: " + std::string(zip_library().zip_strerror(za));
        zip_library().zip_discard(za);
        return std::unexpected(PageError::io(base::IoError::other(std::move(msg))));
    }
    NUVREL_CHECK(publish(built, target));
    return result;
}

}  // namespace nuvrel::transfer
