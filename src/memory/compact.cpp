/*
 * Splits a long memory in two: the leading sections stay in the page, the rest go to an archive
 * page named after the day. The body is decrypted once into a single buffer, and the sections and
 * both halves are views into it. The archive is written before the page is shortened, so a failure
 * between the two writes leaves the moved text in both places instead of nowhere. Each plain copy
 * has a wiper tied to its scope or is wiped when its path is taken.
 */
#include "memory/compact.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "memory/plain_text.hpp"
#include "memory/reply.hpp"

namespace nuvrel::memory {
namespace {

std::unexpected<CompactionFailure> failure(PageError e, std::optional<std::string> archive_path = std::nullopt) {
    return std::unexpected(CompactionFailure{std::move(e), std::move(archive_path)});
}

// The written page's path; its body, which write_memory_page gives back in plain form, wiped.
std::string path_of_written(Page& page) {
    // Clears the whole capacity, not just the size, since longer text held earlier may remain past
    // the end.
    base::secure_zero(page.content.data(), page.content.capacity());
    return std::move(page.path);
}

}  // namespace

std::expected<Compaction, CompactionFailure> compact_memory(const std::filesystem::path& vault, std::string_view ns,
                                                            std::string_view title,
                                                            std::optional<std::uint64_t> keep_sections,
                                                            std::span<const std::uint8_t> key,
                                                            const MemoryWriter& writer, const base::Clock& clock) {
    // Absent means 10, and 0 is raised to 1.
    const std::uint64_t keep = std::max<std::uint64_t>(keep_sections.value_or(10), 1);
    auto page = load_memory_by_title(vault, ns, title);
    if (!page) return failure(page.error());
    Compaction done;
    done.page_title = page->meta.title;

    // The one opened copy of the body; everything below views into it.
    std::string opened = open_secret_blocks(page->content, key);
    // Declared after `opened`, so it runs before that string frees its memory. `opened` must not
    // be changed from here on, or the views into it would dangle.
    const WipeOnExit wipe_opened(opened);
    const auto split = split_memory_sections(opened);
    if (split.sections.size() <= keep) {
        done.kept_sections = split.sections.size();
        return done;
    }
    // Sections are numbered from 0, so the one at index `keep` is the first to move. With 13
    // sections and keep 10, the cut falls where the eleventh starts and 3 move; any preamble lies
    // before the cut and stays.
    const std::size_t cut = static_cast<std::size_t>(split.sections[keep].data() - opened.data());
    const std::string_view kept = std::string_view(opened).substr(0, cut);
    const std::string_view moved = std::string_view(opened).substr(cut);
    done.kept_sections = keep;
    done.moved_sections = split.sections.size() - keep;
    const std::string archive_title =
        fmt::format("{} archive {}", page->meta.title, base::UtcDateTime::now(clock).format("%Y-%m-%d"));

    auto archive = find_memory_by_title(vault, ns, archive_title);
    if (!archive) return failure(archive.error());
    // A placeholder error; both branches below overwrite it.
    PageResult<Page> archived = std::unexpected(PageError::vault_not_open());
    if (!*archive) {
        MemoryWrite w;
        const WipeOnExit wipe_content(w.content);
        const std::string head =
            fmt::format("# {}\n\nSections moved out of `{}` by memory_compact.\n\n", archive_title, page->meta.title);
        w.title = archive_title;
        // Reserving the full length stops the append from reallocating, which would free an
        // earlier buffer with plain text still in it.
        w.content.reserve(head.size() + moved.size());
        w.content.append(head).append(moved);
        w.tags = {"memory", "archive"};
        w.kind = MemoryKind::Episodic;
        archived = write_memory_page(vault, ns, w, key, writer, clock);
    } else {
        // A second compaction on the same day finds the same title, so its sections are added to
        // that archive.
        archived = append_to_memory_page(vault, key, ns, archive_title, moved, writer, clock);
    }
    if (!archived) return failure(archived.error());
    done.archive_path = path_of_written(*archived);

    MemoryWrite w;
    const WipeOnExit wipe_content(w.content);
    w.title = page->meta.title;
    w.content.assign(kept);
    w.tags = page->meta.tags;
    w.ttl_hours = page->meta.ttl_hours;
    w.custom_meta = page->meta.custom_meta;
    auto rewritten = write_memory_page(vault, ns, w, key, writer, clock);
    // The archive exists by now, so its path goes along with the error.
    if (!rewritten) return failure(rewritten.error(), done.archive_path);
    done.page_path = path_of_written(*rewritten);
    done.archive_title = archive_title;
    return done;
}

}  // namespace nuvrel::memory
