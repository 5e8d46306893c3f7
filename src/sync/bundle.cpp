/*
 * Writes git bundles from a vault's repository and parses the header of a received one. A snapshot
 * lists the repository's references, gathers every object they reach and streams the header and
 * then a copied pack into a sink. An incremental bundle walks HEAD's commits back to a basis, lets
 * libgit2 build the pack and returns it as bytes, or as no bytes when nothing is new. Both kinds
 * share one header writer, whose closing blank line is the boundary the reader searches for. The
 * reader stops at the offset where the pack begins, and failures travel back as SyncError values.
 */
#include "sync/bundle.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "sync/git_handles.hpp"
#include "sync/pack_copy.hpp"

namespace nuvrel::sync {

using namespace detail;
namespace fs = std::filesystem;

namespace {

// Turns a parse failure into a git-kind error. The header reader calls parse_oid directly instead,
// because it puts the parser's text inside a longer message of its own.
std::expected<git_oid, SyncError> oid_of(std::string_view hex) {
    auto id = parse_oid(hex);
    NUVREL_CHECK_MAP(id, SyncError::git);
    return *id;
}

// Yields the commits reachable from the tips but not from the basis. The basis has to exist in
// this repository, since hiding an unknown commit fails and the error goes to the caller.
// Iterating uses a walk up, so each consumer needs one of its own.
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

// Writes the signature, the optional prerequisite, the reference lines and an empty line. With a
// basis and HEAD alone that is 16 + 42 + 46 + 1 = 105 bytes, and the pack starts at offset 105.
// The last line feed matters: together with the one before it, it forms the boundary
// read_bundle_header looks for.
void append_header(Bytes& out, const std::optional<git_oid>& basis,
                   const std::vector<std::pair<std::string, std::string>>& refs) {
    append(out, kBundleSignature);
    append(out, "\n");
    if (basis) {
        append(out, "-");
        append(out, oid_hex(*basis));
        append(out, "\n");
    }
    for (const auto& [id, name] : refs) {
        append(out, id);
        append(out, " ");
        append(out, name);
        append(out, "\n");
    }
    append(out, "\n");
}

// Every object the tips reach, each once: annotated tags peeled, commits walked, their trees read
// raw (the library's tree objects would cost an allocation an entry).
class Reachable {
public:
    explicit Reachable(git_repository* repo) : repo_(repo) {}

    // Works in two passes: the tips are sorted by type first, with commits pushed onto one shared
    // walk, and then the walk is drained and each commit's tree is read. It opens odb_, which
    // read() and add_tree() depend on, so it has to run before them. The result comes out of a
    // hash set and has no meaningful order.
    std::expected<std::vector<git_oid>, SyncError> collect(const std::vector<git_oid>& tips) {
        git_odb* raw = nullptr;
        if (git_repository_odb(&raw, repo_) != 0) return std::unexpected(last_git_error());
        odb_.reset(raw);
        git_revwalk* walk_raw = nullptr;
        if (git_revwalk_new(&walk_raw, repo_) != 0) return std::unexpected(last_git_error());
        Revwalk walk{walk_raw};
        // The tip is a copy because peeling overwrites it. A tag of a tag of a commit takes three
        // rounds: both tag objects are recorded, then the commit is pushed.
        for (git_oid tip : tips) {
            for (;;) {
                auto object = read(tip);
                NUVREL_CHECK(object);
                const auto type = git_odb_object_type(object->get());
                if (type == GIT_OBJECT_TAG) {
                    add(tip);
                    auto target = named_id(*object, "object ");
                    NUVREL_CHECK(target);
                    tip = *target;
                    continue;
                }
                if (type == GIT_OBJECT_COMMIT) {
                    // The commit isn't recorded here; the walk yields it again below, and it is
                    // added there along with its tree.
                    if (git_revwalk_push(walk.get(), &tip) != 0) return std::unexpected(last_git_error());
                } else if (type == GIT_OBJECT_TREE) {
                    NUVREL_CHECK(add_tree(tip));
                } else {
                    add(tip);
                }
                break;
            }
        }
        // Nothing is hidden from this walk, so it covers the whole history. Consecutive commits
        // often share a tree, and add_tree returns at once for one already seen.
        for (git_oid commit;;) {
            const int rc = git_revwalk_next(&commit, walk.get());
            if (rc == GIT_ITEROVER) break;
            if (rc != 0) return std::unexpected(last_git_error());
            add(commit);
            auto object = read(commit);
            NUVREL_CHECK(object);
            auto tree = named_id(*object, "tree ");
            NUVREL_CHECK(tree);
            NUVREL_CHECK(add_tree(*tree));
        }
        return std::vector<git_oid>(seen_.begin(), seen_.end());
    }

private:
    using OdbObject = Handle<git_odb_object, git_odb_object_free>;

    // True when the id is new. add_tree relies on this answer to decide whether a subtree still
    // has to be read.
    bool add(const git_oid& id) { return seen_.insert(id).second; }

    std::expected<OdbObject, SyncError> read(const git_oid& id) {
        git_odb_object* raw = nullptr;
        if (git_odb_read(&raw, odb_.get(), &id) != 0) return std::unexpected(last_git_error());
        return OdbObject{raw};
    }

    // The id on the object's header line that starts with `key` ("tree ", "object ").
    static std::expected<git_oid, SyncError> named_id(const OdbObject& object, std::string_view key) {
        const std::string_view text(static_cast<const char*>(git_odb_object_data(object.get())),
                                    git_odb_object_size(object.get()));
        std::size_t at = 0;
        // An empty line ends the header, so message text that happens to start with the key can't
        // match.
        while (at < text.size() && text[at] != '\n') {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            // The length test demands exactly the key and 40 hex digits, 45 characters for "tree
            // ", so a longer or cut-off line is passed over.
            if (text.substr(at, key.size()) == key && end - at == key.size() + GIT_OID_HEXSZ) {
                git_oid id;
                if (git_oid_fromstrn(&id, text.data() + at + key.size(), GIT_OID_HEXSZ) == 0) return id;
            }
            at = end + 1;
        }
        return std::unexpected(SyncError::git("object " + oid_hex(*git_odb_object_id(object.get())) + " has no " +
                                              std::string(base::utf8::trim(key))));
    }

    // Descends with an explicit stack instead of recursion, so deep folders don't use up the call
    // stack. A root already in seen_ can be skipped because its contents were gathered when it was
    // added; a failure in between ends the whole collection.
    std::expected<void, SyncError> add_tree(const git_oid& root) {
        if (!add(root)) return {};
        std::vector<git_oid> pending{root};
        while (!pending.empty()) {
            const git_oid id = pending.back();
            pending.pop_back();
            auto tree = read(id);
            NUVREL_CHECK(tree);
            if (git_odb_object_type(tree->get()) != GIT_OBJECT_TREE)
                return std::unexpected(SyncError::git("object " + oid_hex(id) + " is not a tree"));
            const auto* p = static_cast<const unsigned char*>(git_odb_object_data(tree->get()));
            const auto* end = p + git_odb_object_size(tree->get());
            // Entries: the mode in octal digits, a space, the name, a zero byte and the raw id.
            while (p < end) {
                // The search for the zero byte starts at the space, and a missing space leaves nul
                // null too, so one test below covers both. That test also requires 20 bytes after
                // the zero byte before the id is copied.
                const auto* space = static_cast<const unsigned char*>(std::memchr(p, ' ', end - p));
                const auto* nul =
                    space ? static_cast<const unsigned char*>(std::memchr(space, 0, end - space)) : nullptr;
                if (nul == nullptr || end - nul - 1 < GIT_OID_RAWSZ)
                    return std::unexpected(SyncError::git("tree " + oid_hex(id) + " is corrupt"));
                const std::string_view mode(reinterpret_cast<const char*>(p), space - p);
                git_oid entry;
                // The id is copied out because the tree's buffer is released at the end of this
                // round, while the id may wait on the stack.
                std::memcpy(entry.id, nul + 1, GIT_OID_RAWSZ);
                // For a file "a.md" with mode 100644 the step is 6 + 1 + 4 + 1 + 20 = 32 bytes,
                // landing on the next entry's mode.
                p = nul + 1 + GIT_OID_RAWSZ;
                // Raw trees store a folder's mode without a leading zero, unlike the 040000 git
                // prints.
                if (mode == "40000") {
                    if (add(entry)) pending.push_back(entry);
                } else if (mode != "160000") {  // a submodule's commit is not this repository's
                    add(entry);
                }
            }
        }
        return {};
    }

    git_repository* repo_;
    Odb odb_;
    // Serves both as the visited set and as the result, which is why each object ends up in the
    // pack's list once.
    std::unordered_set<git_oid, history::detail::OidHash, history::detail::OidEqual> seen_;
};

}  // namespace

// Returns empty bytes, not a header without a pack, when the basis already covers every tip.
// Callers have to treat an empty result as "nothing to send".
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
        // A second walk is made for the test because asking for the first commit consumes it; the
        // pack builder must get its walk from the start.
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
        // git_buf has no owning handle here, so it is released by hand on this path and again
        // after the copy. A new return in between would need to do the same.
        git_buf_dispose(&pack);
        return std::unexpected(last_git_error());
    }

    Bytes out;
    // The 256 spare bytes hold the 105-byte header of an incremental bundle without a second
    // allocation; a longer header just makes the vector grow.
    out.reserve(pack.size + 256);
    append_header(out, basis_id, refs);
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(pack.ptr),
               reinterpret_cast<const std::uint8_t*>(pack.ptr) + pack.size);
    git_buf_dispose(&pack);
    return out;
}

namespace {

// A snapshot into a sink: the header, then the pack of every object the references reach.
std::expected<void, SyncError> snapshot_into(const fs::path& vault, PackSink& sink) {
    // References and objects are gathered in full before the sink sees a byte, so a failure up to
    // that point leaves it untouched. A failure while the pack is being written leaves it with a
    // partial bundle.
    auto repo = open_repo(vault);
    NUVREL_CHECK(repo);
    std::vector<std::pair<std::string, std::string>> refs;
    std::vector<std::string> tips;
    // References are all kept, but tips are unique: HEAD and a branch at the same commit give two
    // header lines and one tip.
    auto add_tip = [&tips](const std::string& id) {
        if (std::find(tips.begin(), tips.end(), id) == tips.end()) tips.push_back(id);
    };

    {
        git_reference* head_raw = nullptr;
        // HEAD is looked up separately because the iterator below covers names under refs/. An
        // unborn HEAD fails to resolve and is left out without an error.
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
        // A symbolic reference has no direct target and is skipped. Names that aren't UTF-8 are
        // skipped too, since read_bundle_header refuses a whole header that contains one.
        if (name == nullptr || target == nullptr || !base::utf8::is_valid(name)) continue;
        refs.emplace_back(oid_hex(*target), name);
        add_tip(oid_hex(*target));
    }
    if (tips.empty()) return std::unexpected(SyncError::other("cannot create bundle: repository has no commits"));
    std::vector<git_oid> tip_ids;
    for (const auto& t : tips) {
        auto id = oid_of(t);
        NUVREL_CHECK(id);
        tip_ids.push_back(*id);
    }
    auto objects = Reachable(repo->get()).collect(tip_ids);
    NUVREL_CHECK(objects);
    Bytes header;
    append_header(header, std::nullopt, refs);
    // The header has to reach the sink before the pack, as the receiver finds the pack by where
    // the header ends.
    if (!sink.write(header)) return std::unexpected(SyncError::other("cannot create bundle: it was not taken"));
    return write_copied_pack(repo->get(), std::move(*objects), sink);
}

class BytesSink final : public PackSink {
public:
    // Adds to the current size so that bytes already taken, such as the header, count towards the
    // reservation.
    void expect(std::uint64_t bytes) override { out.reserve(out.size() + bytes); }
    bool write(std::span<const std::uint8_t> bytes) override {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return true;
    }
    Bytes out;
};

// Keeps a reference to the caller's function, not a copy, so the function must outlive this
// object.
class CallbackSink final : public PackSink {
public:
    explicit CallbackSink(const std::function<bool(std::span<const std::uint8_t>)>& f) : f_(f) {}
    bool write(std::span<const std::uint8_t> bytes) override { return f_(bytes); }

private:
    const std::function<bool(std::span<const std::uint8_t>)>& f_;
};

}  // namespace

std::expected<Bytes, SyncError> create_snapshot_bundle(const fs::path& vault) {
    BytesSink sink;
    NUVREL_CHECK(snapshot_into(vault, sink));
    // The explicit move is needed: a member of a local is not moved implicitly, and the whole
    // bundle would be copied.
    return std::move(sink.out);
}

std::expected<void, SyncError> write_snapshot_bundle(const fs::path& vault,
                                                     const std::function<bool(std::span<const std::uint8_t>)>& sink) {
    CallbackSink to(sink);
    return snapshot_into(vault, to);
}

// An unborn HEAD is an error here, whereas head_commit_oid reports it as no commit.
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
    // Saves building a walk in the common case of nothing new. A basis that is ahead of HEAD also
    // gives empty bytes, but through the probe in write_bundle.
    if (basis && *basis == head_id) return Bytes{};
    return write_bundle(repo->get(), {{head_id, "HEAD"}}, {head_id}, basis);
}

std::expected<std::optional<std::string>, SyncError> head_commit_oid(const fs::path& vault) {
    auto repo = open_repo(vault);
    NUVREL_CHECK(repo);
    auto head = read_head(repo->get());
    NUVREL_CHECK(head);
    // The outer layer is the error and the inner one the commit, so an unborn HEAD is a success
    // holding no value.
    if (!*head) return std::optional<std::string>{};
    return std::optional<std::string>(oid_hex(**head));
}

namespace {

// Lines as split at line feeds, a carriage return before a line feed dropped; a last line
// without its line feed counts, an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into the given text, which must outlive them. "a\r\nb\n" gives "a" and "b",
    // with no empty line after the last line feed.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        // The header is cut before its final line feed, so its last line comes through here, and a
        // carriage return at its end stays.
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
    // The library sees a C string and would judge just the part before a zero byte, so a name
    // containing one is refused first.
    if (name.find('\0') != std::string::npos) return false;
    int valid = 0;
    return git_reference_name_is_valid(&valid, name.c_str()) == 0 && valid == 1;
}

}  // namespace

std::expected<BundleHeader, SyncError> read_bundle_header(std::span<const std::uint8_t> bundle) {
    // The name check below calls libgit2, which must be initialised first, and this function works
    // on raw bytes without opening a repository.
    ensure_libgit2();
    const std::string_view all(reinterpret_cast<const char*>(bundle.data()), bundle.size());
    // The boundary is looked for only as far as a header may reach.
    const std::string_view window = all.substr(0, kMaxBundleHeader + 2);
    // The two extra bytes in the window let a header of exactly 65536 bytes through, since its
    // boundary then starts at offset 65536.
    const std::size_t boundary = window.find("\n\n");
    if (boundary == std::string_view::npos) {
        // With at least 65538 bytes at hand, a missing boundary means the header is too long; with
        // fewer, the entire input was searched and there is none.
        if (all.size() >= kMaxBundleHeader + 2)
            return std::unexpected(SyncError::other("invalid bundle: header larger than 65536 bytes"));
        return std::unexpected(SyncError::other("invalid bundle: no header/packfile boundary"));
    }
    const std::string_view header = all.substr(0, boundary);
    // Checked before any line is parsed, because pieces of the header are copied into error texts
    // and reference names.
    if (auto bad = base::utf8::utf8_error(header))
        return std::unexpected(SyncError::other("invalid bundle header UTF-8: " + *bad));

    const auto lines = split_lines(header);
    // Reached when the bundle starts with the two line feeds, which puts the boundary at 0.
    if (lines.empty()) return std::unexpected(SyncError::other("invalid bundle: empty header"));
    if (lines[0] != kBundleSignature)
        return std::unexpected(SyncError::other("invalid bundle signature: " + std::string(lines[0])));

    BundleHeader out;
    // Skips both line feeds. A header with the signature and one HEAD line is 16 + 45 = 61 bytes
    // long, so its pack begins at 63.
    out.pack_offset = boundary + 2;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // No two line feeds touch inside the header, so an empty line here held a lone carriage
        // return. Reading stops at it, and the pack offset stays as set above.
        if (line.empty()) break;
        if (line.front() == '-') {
            // git writes the commit's subject after the id.
            std::string_view text = base::utf8::trim(line.substr(1));
            // Without a subject the search finds no space, and the whole text is kept as the id.
            text = text.substr(0, text.find(' '));
            auto id = parse_oid(text);
            if (!id)
                return std::unexpected(
                    SyncError::other("invalid prerequisite OID '" + std::string(text) + "': " + id.error()));
            out.prerequisites.push_back(oid_hex(*id));
            continue;
        }
        // Splits at the first space; any later one stays in the name and is refused by the name
        // check, since git allows no spaces in reference names.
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
