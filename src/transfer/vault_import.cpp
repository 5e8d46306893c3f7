#include "transfer/vault_import.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/expected.hpp"
#include "base/io_error.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "pages/listing.hpp"
#include "pages/page_lock.hpp"
#include "pages/page_ops.hpp"
#include "pages/secret.hpp"
#include "pages/vault_files.hpp"
#include "platform/file_flush.hpp"

namespace nuvrel::transfer {
namespace vault_import_detail {
namespace {

namespace utf8 = base::utf8;

bool is_label_control(char32_t c) noexcept {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

std::string block_label(std::string_view title) {
    std::string label;
    std::string word;
    auto end_word = [&] {
        if (word.empty()) return;
        if (!label.empty()) label += ' ';
        label += word;
        word.clear();
    };
    for (std::size_t i = 0; i < title.size();) {
        const char32_t c = utf8::next(title, i).value_or(utf8::kReplacement);
        if (is_label_control(c) || utf8::is_white_space(c))
            end_word();
        else
            utf8::append(word, c);
    }
    end_word();
    if (label.empty()) return "Imported Credentials";
    std::string escaped;
    escaped.reserve(label.size());
    for (char ch : label) {
        if (ch == '\\' || ch == ']') escaped += '\\';
        escaped += ch;
    }
    return escaped;
}

// ":::" becomes "\:\:\:", occurrences taken from the left without overlap.
void append_escaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0;;) {
        const auto at = text.find(":::", i);
        if (at == std::string_view::npos) {
            out.append(text.substr(i));
            return;
        }
        out.append(text.substr(i, at - i));
        out.append("\\:\\:\\:");
        i = at + 3;
    }
}

using TitleFolder = std::pair<std::string, std::string>;
struct TitleFolderHash {
    std::size_t operator()(const TitleFolder& k) const noexcept {
        const std::size_t a = std::hash<std::string>{}(k.first);
        return a ^ (std::hash<std::string>{}(k.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

// A folder that every write would refuse is refused before the first one.
std::optional<pages::PageError> folder_refusal(const std::string& folder) {
    if (auto ok = pages::validate_folder_path(folder); !ok) return ok.error();
    const std::string checked = pages::checked_folder_path(folder);
    for (std::size_t start = 0; start <= checked.size();) {
        const auto end = std::min(checked.find('/', start), checked.size());
        if (end - start > 255) return pages::PageError::io(base::IoError::from_errno(ENAMETOOLONG));
        start = end + 1;
    }
    return std::nullopt;
}

// Overwrites an existing page's body. A page encrypted whole keeps its flag, so its new body is
// one whole value too: a block-sealed body under that flag would no longer open.
pages::PageResult<pages::Page> overwrite_page(const std::filesystem::path& vault_dir, const std::string& path,
                                              const std::string& body, std::span<const std::uint8_t> key,
                                              const base::Clock& clock) {
    const pages::PageLock lock = pages::lock_page(vault_dir, path);
    auto current = pages::load_page(vault_dir, path);
    NUVREL_CHECK(current);
    auto stored =
        current->meta.encrypted ? pages::encrypt_full_body(body, key) : pages::encrypt_secret_blocks(body, key);
    NUVREL_CHECK(stored);
    return pages::store_page_file(vault_dir, path, *stored, clock);
}

}  // namespace
}  // namespace vault_import_detail

std::string build_imported_credentials_page(const ImportItem& item) {
    using namespace vault_import_detail;
    std::string out = ":::secret[" + block_label(item.title) + "]\n";
    for (const auto& f : item.fields) {
        if (f.value.empty()) continue;
        append_escaped(out, f.key);
        out += ": ";
        append_escaped(out, f.value);
        out += '\n';
    }
    if (!base::utf8::trim(item.notes).empty()) {
        std::string notes;
        append_escaped(notes, item.notes);
        out += '\n';
        std::string_view rest = notes;
        while (!rest.empty()) {
            const auto lf = rest.find('\n');
            std::string_view line = rest.substr(0, lf);
            if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
            out.append(line);
            out += '\n';
            rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        }
        base::secure_zero(notes.data(), notes.size());
    }
    out += ":::\n";
    return out;
}

std::string import_counts_json(const ImportCounts& counts) {
    nlohmann::ordered_json o = {{"imported", counts.imported}, {"skipped", counts.skipped}, {"total", counts.total}};
    return o.dump();
}

ImportTaskOutcome run_import_task(const ImportTaskInput& in, std::span<const std::uint8_t> key,
                                  const ImportProgress& progress, const base::Clock& clock) {
    using namespace vault_import_detail;
    // The pages' ids and nonces come from a few system calls, not two a page.
    const base::RandomBatch random;
    ImportTaskOutcome out;
    auto items = parse_import_file(in.path, in.format, in.maps);
    if (!items) {
        out.error = items.error();
        return out;
    }
    for (const auto& item : *items) {
        if (auto refused = folder_refusal(item.folder)) {
            out.error = *refused;
            return out;
        }
    }

    const bool as_new = in.strategy == "import_as_new";
    const bool overwrite = in.strategy == "overwrite";
    std::unordered_map<TitleFolder, std::string, TitleFolderHash> existing;
    std::unordered_map<std::string, std::unordered_set<std::string>> titles_by_folder;
    for (auto& entry : pages::list_vault_pages(in.vault_dir)) {
        TitleFolder k{base::utf8::to_lower(entry.meta.title), base::utf8::to_lower(entry.meta.folder)};
        if (as_new) titles_by_folder[k.second].insert(k.first);
        existing.insert_or_assign(std::move(k), std::move(entry.path));
    }

    ImportCounts& n = out.counts;
    n.total = items->size();
    out.written.reserve(items->size());
    std::uint64_t processed = 0;
    // The new pages' folders are flushed once at the end, before the pages are reported, not once a page.
    pages::FolderFlushes flushes;
    // The pages' flushes, and the folders' at the end.
    platform::FileFlushBatch batch;
    // Each folder is resolved, checked and made once for the run, not once a page.
    pages::NewPageFolders folders;
    std::size_t handed = 0;  // of out.written, to in.on_written
    const auto hand_on = [&] {
        if (!in.on_written || handed == out.written.size()) return;
        in.on_written(std::span<const pages::Page>(out.written).subspan(handed));
        handed = out.written.size();
    };
    const auto flush_folders = [&flushes, &batch, &out, &hand_on] {
        if (auto r = flushes.flush(&batch); !r && !out.error) out.error = r.error();
        hand_on();
    };
    const auto after_item = [&] {
        ++processed;
        if (progress && (processed == n.total || processed % 10 == 0)) progress(n);
    };
    // The run stops at a page: with its error, or (none) with the error of a page before it.
    const auto stop = [&](std::optional<pages::PageError> e, std::string& body) {
        base::secure_zero(body.data(), body.size());
        if (e) out.error = std::move(*e);
        flush_folders();
    };
    const auto wrote = [&](pages::Page page, std::string& body) {
        page.content = std::move(body);
        out.written.push_back(std::move(page));
        ++n.imported;
        after_item();
    };

    // A new page waits unplaced, its bytes written, until a batch of them is flushed at once;
    // then each takes its name in item order, so the names, the pages written, the progress and
    // the page a failure stops at are those of one page after another. A skipped duplicate
    // waits its turn too. A full batch flushes while the next is written, and is named then.
    struct Step {
        std::size_t page;  // into its wave's `unplaced`; kSkipped for a duplicate skipped
        std::string body;
    };
    constexpr std::size_t kSkipped = ~std::size_t{0};
    struct Wave {
        std::vector<pages::UnplacedPage> unplaced;
        std::vector<Step> steps;
        // Room for a full wave at once: its pages are not moved again as it grows.
        Wave() {
            unplaced.reserve(platform::FileFlushBatch::kBatch);
            steps.reserve(platform::FileFlushBatch::kBatch);
        }
    };
    Wave filling;                  // being written
    std::optional<Wave> flushing;  // its flushes started
    const auto drop = [](Wave& w) {
        for (auto& step : w.steps) base::secure_zero(step.body.data(), step.body.size());
        w = Wave{};
    };
    // False when a page of the wave failed: its error is set, the pages after it are dropped unnamed.
    const auto place_wave = [&](Wave& w, const std::vector<int>& flushed) -> bool {
        bool ok = true;
        for (auto& step : w.steps) {
            if (!ok) {
                base::secure_zero(step.body.data(), step.body.size());
                continue;
            }
            if (step.page == kSkipped) {
                ++n.skipped;
                after_item();
                continue;
            }
            auto page = flushed[step.page] != 0
                            ? pages::PageResult<pages::Page>(
                                  std::unexpected(pages::PageError::io(base::IoError::from_errno(flushed[step.page]))))
                            : pages::place_unplaced_page(folders, w.unplaced[step.page], &flushes);
            if (!page) {
                base::secure_zero(step.body.data(), step.body.size());
                out.error = page.error();
                ok = false;
                continue;
            }
            wrote(std::move(*page), step.body);
        }
        w = Wave{};
        return ok;
    };
    const auto place_flushing = [&]() -> bool {
        if (!flushing) return true;
        const bool ok = place_wave(*flushing, pages::finish_unplaced_flushes(flushing->unplaced, batch));
        flushing.reset();
        hand_on();
        return ok;
    };
    // Every page waiting is named; false as place_wave.
    const auto place_waiting = [&]() -> bool {
        if (!place_flushing()) {
            drop(filling);
            return false;
        }
        pages::start_unplaced_flushes(filling.unplaced, batch);
        return place_wave(filling, pages::finish_unplaced_flushes(filling.unplaced, batch));
    };
    // The full wave flushes, and the one before it is named; false as place_wave.
    const auto pass_on = [&]() -> bool {
        pages::start_unplaced_flushes(filling.unplaced, batch);
        if (!place_flushing()) {
            (void)pages::finish_unplaced_flushes(filling.unplaced, batch);
            drop(filling);
            return false;
        }
        flushing.emplace(std::move(filling));
        filling = Wave{};
        return true;
    };

    for (const auto& item : *items) {
        TitleFolder k{base::utf8::to_lower(item.title), base::utf8::to_lower(item.folder)};
        const auto found = existing.find(k);
        const bool duplicate = found != existing.end();
        if (duplicate && !overwrite && !as_new) {
            filling.steps.push_back({kSkipped, {}});
        } else {
            std::string body = build_imported_credentials_page(item);
            std::optional<pages::PageResult<pages::Page>> page;
            if (duplicate && overwrite) {
                if (!place_waiting()) {
                    stop(std::nullopt, body);
                    return out;
                }
                page = overwrite_page(in.vault_dir, found->second, body, key, clock);
            } else {
                std::string title = item.title;
                auto& known = titles_by_folder[k.second];
                if (duplicate) {
                    for (std::uint64_t i = 2;; ++i) {
                        title = fmt::format("{} ({})", item.title, i);
                        if (!known.contains(base::utf8::to_lower(title))) break;
                    }
                }
                if (as_new) known.insert(base::utf8::to_lower(title));
                auto stored = pages::encrypt_secret_blocks(body, key);
                auto waiting =
                    stored ? pages::write_unplaced_page(in.vault_dir, title, item.folder, *stored, folders, clock)
                           : pages::PageResult<std::optional<pages::UnplacedPage>>(std::unexpected(stored.error()));
                if (waiting && *waiting) {
                    filling.unplaced.push_back(std::move(**waiting));
                    filling.steps.push_back({filling.unplaced.size() - 1, std::move(body)});
                } else {
                    // The pages before it come first, whatever this one gives.
                    if (!place_waiting()) {
                        stop(std::nullopt, body);
                        return out;
                    }
                    if (!waiting)
                        page.emplace(std::unexpected(waiting.error()));
                    else
                        page.emplace(pages::create_new_page(
                            in.vault_dir, title, item.folder, *stored,
                            pages::NewPageFlags{.folder_flushes = &flushes, .folders = &folders}, clock));
                }
            }
            if (page) {
                if (!*page) {
                    stop(page->error(), body);
                    return out;
                }
                wrote(std::move(**page), body);
            }
        }
        if (filling.steps.size() >= platform::FileFlushBatch::kBatch && !pass_on()) {
            flush_folders();
            return out;
        }
    }
    if (!place_waiting()) {
        flush_folders();
        return out;
    }
    flush_folders();
    return out;
}

}  // namespace nuvrel::transfer
