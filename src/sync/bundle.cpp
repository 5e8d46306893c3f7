#include "sync/bundle.hpp"

#include <algorithm>
#include <cstring>

#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "sync/git_handles.hpp"

namespace nuvrel::sync {

using namespace detail;
namespace fs = std::filesystem;

namespace {

std::expected<git_oid, SyncError> oid_of(std::string_view hex) {
    auto id = parse_oid(hex);
    NUVREL_CHECK_MAP(id, SyncError::git);
    return *id;
}

std::expected<Revwalk, SyncError> bundle_walk(git_repository* repo, const std::vector<git_oid>& tips,
                                              const std::optional<git_oid>& basis) {
    git_revwalk* raw = nullptr;
    if (git_revwalk_new(&raw, repo) != 0) return std::unexpected(last_git_error());
    Revwalk walk{raw};
    if (git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL) != 0) return std::unexpected(last_git_error());
    for (const auto& t : tips)
        if (git_revwalk_push(walk.get(), &t) != 0) return std::unexpected(last_git_error());
    if (basis && git_revwalk_hide(walk.get(), &*basis) != 0) return std::unexpected(last_git_error());
    return walk;
}

void append(Bytes& out, std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

std::expected<Bytes, SyncError> write_bundle(git_repository* repo,
                                             const std::vector<std::pair<std::string, std::string>>& refs,
                                             const std::vector<std::string>& tips,
                                             const std::optional<std::string>& basis) {
    std::vector<git_oid> tip_ids;
    for (const auto& t : tips) {
        auto id = oid_of(t);
        NUVREL_CHECK(id);
        tip_ids.push_back(*id);
    }
    std::optional<git_oid> basis_id;
    if (basis) {
        auto id = oid_of(*basis);
        NUVREL_CHECK(id);
        basis_id = *id;
    }
    auto walk = bundle_walk(repo, tip_ids, basis_id);
    NUVREL_CHECK(walk);

    // A walk that yields nothing means the receiver holds everything already.
    {
        auto probe = bundle_walk(repo, tip_ids, basis_id);
        NUVREL_CHECK(probe);
        git_oid first{};
        if (git_revwalk_next(&first, probe->get()) == GIT_ITEROVER) return Bytes{};
    }

    git_packbuilder* pb_raw = nullptr;
    if (git_packbuilder_new(&pb_raw, repo) != 0) return std::unexpected(last_git_error());
    Packbuilder pb{pb_raw};
    // The delta search is most of a bundle's cost; 0 lets the library spread it over every core.
    git_packbuilder_set_threads(pb.get(), 0);
    if (git_packbuilder_insert_walk(pb.get(), walk->get()) != 0) return std::unexpected(last_git_error());
    git_buf pack = GIT_BUF_INIT;
    if (git_packbuilder_write_buf(&pack, pb.get()) != 0) {
        git_buf_dispose(&pack);
        return std::unexpected(last_git_error());
    }

    Bytes out;
    out.reserve(pack.size + 256);
    append(out, kBundleSignature);
    append(out, "\n");
    if (basis_id) {
        append(out, "-");
        append(out, oid_hex(*basis_id));
        append(out, "\n");
    }
    for (const auto& [id, name] : refs) {
        append(out, id);
        append(out, " ");
        append(out, name);
        append(out, "\n");
    }
    append(out, "\n");
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(pack.ptr),
               reinterpret_cast<const std::uint8_t*>(pack.ptr) + pack.size);
    git_buf_dispose(&pack);
    return out;
}

std::expected<Bytes, SyncError> create_snapshot_bundle(const fs::path& vault) {
    auto repo = open_repo(vault);
    NUVREL_CHECK(repo);
    std::vector<std::pair<std::string, std::string>> refs;
    std::vector<std::string> tips;
    auto add_tip = [&tips](const std::string& id) {
        if (std::find(tips.begin(), tips.end(), id) == tips.end()) tips.push_back(id);
    };

    {
        git_reference* head_raw = nullptr;
        if (git_reference_lookup(&head_raw, repo->get(), "HEAD") == 0) {
            Reference head{head_raw};
            git_reference* resolved_raw = nullptr;
            if (git_reference_resolve(&resolved_raw, head.get()) == 0) {
                Reference resolved{resolved_raw};
                if (const git_oid* t = git_reference_target(resolved.get())) {
                    refs.emplace_back(oid_hex(*t), "HEAD");
                    add_tip(oid_hex(*t));
                }
            }
        }
    }

    git_reference_iterator* it_raw = nullptr;
    if (git_reference_iterator_new(&it_raw, repo->get()) != 0) return std::unexpected(last_git_error());
    RefIterator it{it_raw};
    for (;;) {
        git_reference* ref_raw = nullptr;
        const int rc = git_reference_next(&ref_raw, it.get());
        if (rc == GIT_ITEROVER) break;
        if (rc != 0) continue;  // an unreadable reference is left out
        Reference ref{ref_raw};
        const char* name = git_reference_name(ref.get());
        const git_oid* target = git_reference_target(ref.get());
        if (name == nullptr || target == nullptr || !base::utf8::is_valid(name)) continue;
        refs.emplace_back(oid_hex(*target), name);
        add_tip(oid_hex(*target));
    }
    if (tips.empty()) return std::unexpected(SyncError::other("cannot create bundle: repository has no commits"));
    return write_bundle(repo->get(), refs, tips, std::nullopt);
}

std::expected<Bytes, SyncError> create_incremental_bundle(const fs::path& vault,
                                                          const std::optional<std::string>& basis) {
    auto repo = open_repo(vault);
    NUVREL_CHECK(repo);
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repo->get()) != 0) return std::unexpected(last_git_error());
    Reference head{raw};
    const git_oid* target = git_reference_target(head.get());
    if (target == nullptr) return std::unexpected(SyncError::other("HEAD has no target"));
    const std::string head_id = oid_hex(*target);
    if (basis && *basis == head_id) return Bytes{};
    return write_bundle(repo->get(), {{head_id, "HEAD"}}, {head_id}, basis);
}

std::expected<std::optional<std::string>, SyncError> head_commit_oid(const fs::path& vault) {
    auto repo = open_repo(vault);
    NUVREL_CHECK(repo);
    auto head = read_head(repo->get());
    NUVREL_CHECK(head);
    if (!*head) return std::optional<std::string>{};
    return std::optional<std::string>(oid_hex(**head));
}

namespace {

// Lines as split at line feeds, a carriage return before a line feed dropped; a last line
// without its line feed counts, an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

bool valid_reference_name(const std::string& name) {
    if (name.find('\0') != std::string::npos) return false;
    int valid = 0;
    return git_reference_name_is_valid(&valid, name.c_str()) == 0 && valid == 1;
}

}  // namespace

std::expected<BundleHeader, SyncError> read_bundle_header(std::span<const std::uint8_t> bundle) {
    ensure_libgit2();
    const std::string_view all(reinterpret_cast<const char*>(bundle.data()), bundle.size());
    // The boundary is looked for only as far as a header may reach.
    const std::string_view window = all.substr(0, kMaxBundleHeader + 2);
    const std::size_t boundary = window.find("\n\n");
    if (boundary == std::string_view::npos) {
        if (all.size() >= kMaxBundleHeader + 2)
            return std::unexpected(SyncError::other("invalid bundle: header larger than 65536 bytes"));
        return std::unexpected(SyncError::other("invalid bundle: no header/packfile boundary"));
    }
    const std::string_view header = all.substr(0, boundary);
    if (auto bad = base::utf8::utf8_error(header))
        return std::unexpected(SyncError::other("invalid bundle header UTF-8: " + *bad));

    const auto lines = split_lines(header);
    if (lines.empty()) return std::unexpected(SyncError::other("invalid bundle: empty header"));
    if (lines[0] != kBundleSignature)
        return std::unexpected(SyncError::other("invalid bundle signature: " + std::string(lines[0])));

    BundleHeader out;
    out.pack_offset = boundary + 2;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.empty()) break;
        if (line.front() == '-') {
            // git writes the commit's subject after the id.
            std::string_view text = base::utf8::trim(line.substr(1));
            text = text.substr(0, text.find(' '));
            auto id = parse_oid(text);
            if (!id)
                return std::unexpected(
                    SyncError::other("invalid prerequisite OID '" + std::string(text) + "': " + id.error()));
            out.prerequisites.push_back(oid_hex(*id));
            continue;
        }
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos)
            return std::unexpected(SyncError::other("invalid bundle ref line: " + std::string(line)));
        const std::string_view id_text = line.substr(0, space);
        auto id = parse_oid(id_text);
        if (!id)
            return std::unexpected(SyncError::other("invalid ref OID '" + std::string(id_text) + "': " + id.error()));
        if (out.refs.size() == kMaxBundleRefs)
            return std::unexpected(SyncError::other("invalid bundle: more than 10000 ref lines"));
        std::string name(line.substr(space + 1));
        if (!valid_reference_name(name)) return std::unexpected(SyncError::other("invalid bundle ref name: " + name));
        out.refs.push_back(BundleRef{oid_hex(*id), std::move(name)});
    }
    return out;
}

}  // namespace nuvrel::sync
