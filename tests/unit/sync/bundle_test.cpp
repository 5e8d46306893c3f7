// Making sync bundles, judged by git itself: `git bundle verify`, clone and fetch from them, and
// the objects their packs hold. Reading received headers, with the texts of every refusal.
#include "sync/bundle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "repo.hpp"

namespace {

using namespace nuvrel::sync;
using namespace nuvrel::sync::test;
using nuvrel::testing::shell_quote;
using nuvrel::testing::TempDir;

std::string header_of(const Bytes& b) {
    const std::string s(b.begin(), b.end());
    return s.substr(0, s.find("\n\n") + 2);
}

// A bundle's pack as git's own pack reader lists it, one line per object.
std::string pack_listing(const Repo& scratch, const Bytes& bundle) {
    const std::string s(bundle.begin(), bundle.end());
    const auto pack = scratch.path() / "x.pack";
    std::filesystem::remove(scratch.path() / "x.idx");
    write_bytes(pack, Bytes(bundle.begin() + static_cast<long>(s.find("\n\n") + 2), bundle.end()));
    scratch.git("index-pack " + shell_quote(pack.string()));
    return scratch.git("verify-pack -v " + shell_quote((scratch.path() / "x.idx").string()));
}

// The commits a bundle's pack holds.
int packed_commits(const Repo& scratch, const Bytes& bundle) {
    const std::string listing = pack_listing(scratch, bundle);
    std::regex commit_line(R"(^[0-9a-f]{40} commit )", std::regex::multiline);
    return static_cast<int>(
        std::distance(std::sregex_iterator(listing.begin(), listing.end(), commit_line), std::sregex_iterator()));
}

// Every object the repository's references reach is in the bundle's pack exactly once, and nothing
// else; answers how many of them are deltas.
int expect_reachable_once(const Bytes& bundle, const Repo& from, const Repo& scratch) {
    const std::string listing = pack_listing(scratch, bundle);
    std::set<std::string> packed;
    int lines_seen = 0, deltas = 0;
    const std::regex object_line(R"(^([0-9a-f]{40}) (commit|tree|blob|tag) +\d+ \d+ \d+( \d+ [0-9a-f]{40})?$)",
                                 std::regex::multiline);
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), object_line); it != std::sregex_iterator();
         ++it) {
        packed.insert((*it)[1]);
        ++lines_seen;
        if ((*it)[3].matched) ++deltas;
    }
    std::set<std::string> reachable;
    std::istringstream all(from.git("rev-list --objects --all"));
    for (std::string line; std::getline(all, line);) reachable.insert(line.substr(0, 40));
    EXPECT_EQ(packed, reachable);
    EXPECT_EQ(lines_seen, static_cast<int>(packed.size()));
    return deltas;
}

class BundleTest : public ::testing::Test {
protected:
    int expect_vault_reachable_once(const Bytes& bundle) {
        Repo scratch(tmp_ / "scratch");
        return expect_reachable_once(bundle, vault_, scratch);
    }

    // git clones the bundle file to the vault's HEAD, and the clone is fsck-clean.
    void expect_git_clones(const std::filesystem::path& file) {
        auto r = nuvrel::testing::run_command("git clone -q " + shell_quote(file.string()) + " " +
                                              shell_quote((tmp_ / "clone").string()) + " 2>&1");
        ASSERT_EQ(r.exit_code, 0) << r.out;
        Repo clone(tmp_ / "clone", false);
        EXPECT_EQ(clone.head(), vault_.head());
        clone.expect_fsck_clean();
    }

    TempDir tmp_{"nuvrel-bundle"};
    Repo vault_{tmp_ / "vault"};
};

TEST_F(BundleTest, OneCommitSnapshot) {
    vault_.write("general/a.md", page("A", "2024-05-01T10:00:00Z", "alpha\n"));
    const std::string id = vault_.commit("first");
    auto b = create_snapshot_bundle(vault_.path());
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(header_of(*b), "# v2 git bundle\n" + id + " HEAD\n" + id + " refs/heads/main\n\n");
    Repo scratch(tmp_ / "scratch");
    EXPECT_EQ(packed_commits(scratch, *b), 1);

    auto header = read_bundle_header(*b);
    ASSERT_TRUE(header);
    EXPECT_TRUE(header->prerequisites.empty());
    ASSERT_EQ(header->refs.size(), 2u);
    EXPECT_EQ(header->refs[0].oid, id);
    EXPECT_EQ(header->refs[0].name, "HEAD");
    EXPECT_EQ(header->refs[1].name, "refs/heads/main");
    EXPECT_EQ(header->pack_offset, header_of(*b).size());

    auto head = head_commit_oid(vault_.path());
    ASSERT_TRUE(head && *head);
    EXPECT_EQ(**head, id);
}

TEST_F(BundleTest, SnapshotVerifiesAndClonesInGit) {
    for (int i = 0; i < 4; ++i) {
        vault_.write("general/p" + std::to_string(i) + ".md", page("P", "2024-05-01T10:00:00Z", std::to_string(i)));
        vault_.commit("c" + std::to_string(i));
    }
    vault_.git("branch side HEAD~1");
    vault_.git("update-ref refs/sync/incoming HEAD~2");
    vault_.git("symbolic-ref refs/heads/alias refs/heads/main");  // symbolic: left out
    auto b = create_snapshot_bundle(vault_.path());
    ASSERT_TRUE(b) << b.error().to_string();
    const auto file = tmp_ / "snap.bundle";
    write_bytes(file, *b);
    const std::string h = header_of(*b);
    EXPECT_NE(h.find(" refs/heads/side\n"), std::string::npos);
    EXPECT_NE(h.find(" refs/sync/incoming\n"), std::string::npos);
    EXPECT_EQ(h.find("alias"), std::string::npos);

    Repo empty(tmp_ / "empty");
    const std::string verify = empty.git("bundle verify " + shell_quote(file.string()));
    EXPECT_NE(verify.find(vault_.head() + " HEAD"), std::string::npos) << verify;
    EXPECT_NE(verify.find(vault_.head() + " refs/heads/main"), std::string::npos) << verify;

    expect_git_clones(file);
    // A commit named by several references is packed once.
    Repo scratch(tmp_ / "scratch");
    EXPECT_EQ(packed_commits(scratch, *b), 4);
}

// Enough files and folders for the delta search to be spread over threads: every object of the
// history is there exactly once, deltas included, and git clones it whole.
TEST_F(BundleTest, SnapshotOfAWideHistoryHoldsEveryObjectOnce) {
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += "line " + std::to_string(i) + " of a page that changes a little\n";
    auto path_of = [](int n) {
        return "folder-" + std::to_string(n % 7) + (n % 3 == 0 ? "/nested/" : "/") + "p" + std::to_string(n) + ".md";
    };
    for (int c = 0; c < 5; ++c) {
        for (int n = c * 30; n < c * 30 + 60; ++n)
            vault_.write(path_of(n), page("P" + std::to_string(n), "2024-05-01T10:00:00Z", lines + std::to_string(c)));
        vault_.write("copies/same-" + std::to_string(c) + ".md", "one text at many paths\n");
        if (c == 3) vault_.remove("folder-1");
        vault_.commit("c" + std::to_string(c));
    }
    vault_.git("branch side HEAD~2");

    auto b = create_snapshot_bundle(vault_.path());
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_GT(expect_vault_reachable_once(*b), 0);
    const auto file = tmp_ / "wide.bundle";
    write_bytes(file, *b);
    expect_git_clones(file);
}

// Pages of forty lines in two folders over six commits, each commit changing a few lines of
// most of them, so git's pack holds chains of deltas.
void make_delta_history(const Repo& repo) {
    for (int c = 0; c < 6; ++c) {
        for (int n = 0; n < 24; ++n) {
            std::string body;
            for (int l = 0; l < 40; ++l)
                body += "line " + std::to_string(l) + " of page " + std::to_string(n) +
                        (l % 6 == c && n % 4 != 0 ? " edited in " + std::to_string(c) : std::string()) + "\n";
            repo.write("f" + std::to_string(n % 2) + "/p" + std::to_string(n) + ".md",
                       page("P" + std::to_string(n), "2024-05-01T10:00:00Z", body));
        }
        repo.commit("c" + std::to_string(c));
    }
}

// The repository's pack files, by name.
std::vector<std::filesystem::path> packs_of(const Repo& repo, const std::string& ext) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(repo.path() / ".git/objects/pack"))
        if (e.path().extension() == ext) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// A repository packed whole by git, nothing loose and nothing unreachable: the snapshot's pack is
// that pack, byte for byte, as its entries are copied in their order.
TEST_F(BundleTest, SnapshotOfAPackedHistoryIsItsPack) {
    make_delta_history(vault_);
    // An attachment that deflates to more than one read of the pack takes.
    std::mt19937 rng(7);
    std::string noise(3 << 20, '\0');
    for (auto& ch : noise) ch = static_cast<char>(rng());
    vault_.write("files/noise.bin", noise);
    vault_.commit("an attachment");
    vault_.git("tag -a v1 -m one HEAD~2");  // an annotated tag goes in with its tag object
    vault_.git("gc -q --prune=now");
    const auto packs = packs_of(vault_, ".pack");
    ASSERT_EQ(packs.size(), 1u);
    auto b = create_snapshot_bundle(vault_.path());
    ASSERT_TRUE(b) << b.error().to_string();
    const std::string h = header_of(*b);
    EXPECT_NE(h.find(vault_.rev("v1") + " refs/tags/v1\n"), std::string::npos) << h;
    EXPECT_TRUE(Bytes(b->begin() + static_cast<long>(h.size()), b->end()) == read_bytes(packs[0]));
    EXPECT_GT(expect_vault_reachable_once(*b), 0);
    const auto file = tmp_ / "packed.bundle";
    write_bytes(file, *b);
    expect_git_clones(file);

    // Handed out a piece at a time, it is the same bundle; a sink that stops takes no more.
    Bytes streamed;
    int pieces = 0;
    auto w = write_snapshot_bundle(vault_.path(), [&](std::span<const std::uint8_t> piece) {
        streamed.insert(streamed.end(), piece.begin(), piece.end());
        return ++pieces < 2;
    });
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, SyncError::Kind::Other);
    EXPECT_EQ(pieces, 2);
    streamed.clear();
    ASSERT_TRUE(write_snapshot_bundle(vault_.path(), [&](std::span<const std::uint8_t> piece) {
        streamed.insert(streamed.end(), piece.begin(), piece.end());
        return true;
    }));
    EXPECT_TRUE(streamed == *b);
}

// Packs that are not one whole pack of what the references reach: every reachable object is in
// the snapshot once, git takes it, and its deltas point where their bases landed.
TEST_F(BundleTest, SnapshotOfMixedPacksHoldsEveryObjectOnce) {
    struct Case {
        std::string name;
        std::function<void(const Repo&)> pack;
    } cases[] = {
        // Objects of a deleted branch stay in the pack; its larger pages are the bases of the
        // kept ones' deltas, which the snapshot must write whole.
        {"unreachable bases",
         [](const Repo& r) {
             r.git("checkout -q -b gone");
             for (int n = 0; n < 24; ++n)
                 r.write("f" + std::to_string(n % 2) + "/p" + std::to_string(n) + ".md",
                         r.read("f" + std::to_string(n % 2) + "/p" + std::to_string(n) + ".md") +
                             std::string(400, 'x') + "\n");
             r.commit("gone");
             r.git("checkout -q main");
             r.git("repack -adq");
             r.git("branch -D gone");
             r.git("reflog expire --expire=now --all");
             std::set<std::string> reachable;
             std::istringstream all(r.git("rev-list --objects --all"));
             for (std::string line; std::getline(all, line);) reachable.insert(line.substr(0, 40));
             std::istringstream listing(r.git("verify-pack -v " + shell_quote(packs_of(r, ".idx").at(0).string())));
             int based_on_gone = 0;
             const std::regex delta(R"(^([0-9a-f]{40}) \w+ +\d+ \d+ \d+ \d+ ([0-9a-f]{40})$)");
             std::smatch m;
             for (std::string line; std::getline(listing, line);)
                 if (std::regex_match(line, m, delta) && reachable.contains(m[1]) && !reachable.contains(m[2]))
                     ++based_on_gone;
             EXPECT_GT(based_on_gone, 0);
         }},
        // Deltas naming their base by id, then loose objects of later commits.
        {"ids for bases and loose objects",
         [](const Repo& r) {
             r.git("-c repack.useDeltaBaseOffset=false repack -adfq");
             r.write("f0/new.md", "a page after the pack\n");
             r.write("f1/p1.md", r.read("f1/p1.md") + "one more line\n");
             r.commit("after");
         }},
        // An old pack beside a newer one of everything, and a pack of the last commit only.
        {"overlapping packs",
         [](const Repo& r) {
             r.git("repack -dq");
             r.write("f0/p2.md", r.read("f0/p2.md") + "changed\n");
             r.commit("more");
             r.git("repack -aq");
             r.write("f1/p3.md", r.read("f1/p3.md") + "changed again\n");
             r.commit("last");
             r.git("repack -dq");
         }},
        // Index checksums that do not match their entries: nothing is copied unread, so every
        // object is written whole from the library's reading of it.
        {"entries their index does not vouch for",
         [](const Repo& r) {
             r.git("gc -q --prune=now");
             for (const auto& idx : packs_of(r, ".idx")) {
                 std::filesystem::permissions(idx, std::filesystem::perms::owner_write,
                                              std::filesystem::perm_options::add);
                 Bytes bytes = read_bytes(idx);
                 const std::size_t count = (std::size_t{bytes[1028]} << 24) | (std::size_t{bytes[1029]} << 16) |
                                           (std::size_t{bytes[1030]} << 8) | bytes[1031];
                 std::fill_n(bytes.begin() + static_cast<long>(1032 + 20 * count), 4 * count, std::uint8_t{0});
                 write_bytes(idx, bytes);
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp("nuvrel-bundle-case");
        Repo vault(tmp.path() / "vault");
        make_delta_history(vault);
        vault.git("branch side HEAD~3");
        c.pack(vault);
        auto b = create_snapshot_bundle(vault.path());
        ASSERT_TRUE(b) << b.error().to_string();
        Repo scratch(tmp.path() / "scratch");
        expect_reachable_once(*b, vault, scratch);
        const auto file = tmp.path() / "snap.bundle";
        write_bytes(file, *b);
        Repo empty(tmp.path() / "empty", false);
        empty.git("init -q -b unborn");
        empty.git("bundle verify " + shell_quote(file.string()));
        empty.git("fetch -q " + shell_quote(file.string()) + " 'refs/heads/*:refs/heads/*'");
        EXPECT_EQ(empty.rev("main"), vault.head());
        EXPECT_EQ(empty.rev("side"), vault.rev("side"));
        empty.expect_fsck_clean();
    }
}

TEST_F(BundleTest, IncrementalFromABasis) {
    vault_.write("general/a.md", "one");
    vault_.commit("c1");
    vault_.write("general/a.md", "two");
    const std::string basis = vault_.commit("c2");
    vault_.write("general/b.md", "three");
    vault_.commit("c3");
    vault_.write("general/a.md", "four");
    vault_.commit("c4");

    auto b = create_incremental_bundle(vault_.path(), basis);
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(header_of(*b), "# v2 git bundle\n-" + basis + "\n" + vault_.head() + " HEAD\n\n");
    Repo scratch(tmp_ / "scratch");
    EXPECT_EQ(packed_commits(scratch, *b), 2);

    // A clone that holds the basis verifies it and fetches to HEAD.
    const auto file = tmp_ / "inc.bundle";
    write_bytes(file, *b);
    auto r = nuvrel::testing::run_command("git clone -q " + shell_quote(vault_.path().string()) + " " +
                                          shell_quote((tmp_ / "clone").string()) + " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    Repo clone(tmp_ / "clone", false);
    clone.git("reset -q --hard " + basis);
    clone.git("remote remove origin");
    clone.git("reflog expire --expire=now --all");
    clone.git("gc -q --prune=now");
    EXPECT_NE(clone.run("cat-file -e " + vault_.head()).exit_code, 0);  // gone from the clone
    clone.git("bundle verify " + shell_quote(file.string()));
    clone.git("fetch -q " + shell_quote(file.string()) + " HEAD");
    EXPECT_EQ(clone.rev("FETCH_HEAD"), vault_.head());

    // Without a basis: the whole history, no prerequisite.
    auto whole = create_incremental_bundle(vault_.path(), std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_EQ(header_of(*whole), "# v2 git bundle\n" + vault_.head() + " HEAD\n\n");
    EXPECT_EQ(packed_commits(scratch, *whole), 4);
}

TEST_F(BundleTest, NothingToSend) {
    vault_.write("a.md", "1");
    const std::string older = vault_.commit("c1");
    vault_.write("a.md", "2");
    const std::string newer = vault_.commit("c2");
    auto same = create_incremental_bundle(vault_.path(), newer);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->empty());
    // HEAD behind the basis: every tip is reachable from it, so the walk is empty.
    vault_.git("reset -q --hard " + older);
    auto behind = create_incremental_bundle(vault_.path(), newer);
    ASSERT_TRUE(behind);
    EXPECT_TRUE(behind->empty());
}

TEST_F(BundleTest, BasisOffTheLineStillHidesSharedHistory) {
    vault_.write("a.md", "base");
    vault_.commit("base");
    vault_.git("checkout -q -b other");
    vault_.write("b.md", "other");
    const std::string other = vault_.commit("other");
    vault_.git("checkout -q main");
    vault_.write("c.md", "main");
    vault_.commit("main");
    auto b = create_incremental_bundle(vault_.path(), other);
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(header_of(*b).substr(0, 58), "# v2 git bundle\n-" + other + "\n");
    Repo scratch(tmp_ / "scratch");
    EXPECT_EQ(packed_commits(scratch, *b), 1);
}

TEST_F(BundleTest, Failures) {
    auto none = create_snapshot_bundle(vault_.path());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "cannot create bundle: repository has no commits");
    auto head = head_commit_oid(vault_.path());
    ASSERT_TRUE(head);
    EXPECT_FALSE(*head);
    auto unborn = create_incremental_bundle(vault_.path(), std::nullopt);
    ASSERT_FALSE(unborn);
    EXPECT_EQ(unborn.error().kind, SyncError::Kind::Git);

    vault_.write("a.md", "1");
    vault_.commit("c1");
    auto unknown = create_incremental_bundle(vault_.path(), std::string(40, 'e'));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, SyncError::Kind::Git);

    auto not_repo = create_snapshot_bundle(tmp_ / "nowhere");
    ASSERT_FALSE(not_repo);
    EXPECT_EQ(not_repo.error().kind, SyncError::Kind::Git);
    // A vault inside another repository is not looked for upward.
    std::filesystem::create_directories(vault_.path() / "inner");
    EXPECT_FALSE(head_commit_oid(vault_.path() / "inner"));
}

TEST(BundleHeader, Refusals) {
    const std::string id(40, 'a');
    struct Case {
        std::string input;
        std::string error;
    } cases[] = {
        {"x", "invalid bundle: no header/packfile boundary"},
        {"# v2 git bundle\n" + id + " HEAD\nPACK", "invalid bundle: no header/packfile boundary"},
        {"\n\nPACK", "invalid bundle: empty header"},
        {"# v3 git bundle\n\n", "invalid bundle signature: # v3 git bundle"},
        {"# v2 git bundle\r\n\n", "invalid bundle signature: # v2 git bundle\r"},
        {"# v2 git bundle\n-zz\n\n",
         "invalid prerequisite OID 'zz': unable to parse OID - contains invalid characters"},
        {"# v2 git bundle\n-" + id + "a\n\n", "invalid prerequisite OID '" + id + "a': unable to parse OID - too long"},
        {"# v2 git bundle\nabc\n\n", "invalid bundle ref line: abc"},
        {"# v2 git bundle\nxyz HEAD\n\n", "invalid ref OID 'xyz': unable to parse OID - contains invalid characters"},
        {"# v2 git bundle\n HEAD\n\n", "invalid ref OID '': unable to parse OID - too short"},
        {"# v2 git bundle\n" + id + " refs/heads/a..b\n\n", "invalid bundle ref name: refs/heads/a..b"},
        {"# v2 git bundle\n" + id + " refs/heads/x \n\n", "invalid bundle ref name: refs/heads/x "},
        {"# v2 git bundle\n" + id + " \n\n", "invalid bundle ref name: "},
        {"# v2 git bundle\n" + id + " refs/heads/\xff\n\n",
         "invalid bundle header UTF-8: invalid utf-8 sequence of 1 bytes from index 68"},
        {"# v2 git bundle\n" + id + " refs/heads/a" + std::string(1, '\0') + "b\n\n",
         std::string("invalid bundle ref name: refs/heads/a") + '\0' + "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = read_bundle_header(bytes_of(c.input));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, SyncError::Kind::Other);
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

TEST(BundleHeader, Limits) {
    const std::string id(40, 'b');
    // Short ids and one-level names make the most ref lines a header can hold.
    std::string refs = "# v2 git bundle\n";
    for (int i = 0; i < 10'000; ++i) refs += "a A\n";
    ASSERT_LE(refs.size(), kMaxBundleHeader);
    auto at_limit = read_bundle_header(bytes_of(refs + "\nPACK"));
    ASSERT_TRUE(at_limit) << at_limit.error().to_string();
    EXPECT_EQ(at_limit->refs.size(), 10'000u);
    auto over = read_bundle_header(bytes_of(refs + "a HEAD\n\nPACK"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "invalid bundle: more than 10000 ref lines");

    std::string big = "# v2 git bundle\n" + id + " refs/heads/" + std::string(kMaxBundleHeader, 'x') + "\n\nPACK";
    auto large = read_bundle_header(bytes_of(big));
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().to_string(), "invalid bundle: header larger than 65536 bytes");
    // A header of exactly the limit is read.
    std::string exact = "# v2 git bundle\n" + id + " refs/heads/";
    exact += std::string(kMaxBundleHeader - exact.size(), 'y') + "\n\nPACK";
    auto fits = read_bundle_header(bytes_of(exact));
    ASSERT_TRUE(fits) << fits.error().to_string();
    EXPECT_EQ(fits->pack_offset, kMaxBundleHeader + 2);
}

TEST(BundleHeader, LinesAndPrerequisites) {
    const std::string a(40, 'a'), b = "0123456789abcdef0123456789abcdef01234567";
    // Short ids are padded as the library pads them; a carriage return before a line feed is dropped.
    auto r =
        read_bundle_header(bytes_of("# v2 git bundle\r\n-  " + b + " \r\n" + a + " HEAD\r\nabc refs/heads/main\n\nP"));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->prerequisites.size(), 1u);
    EXPECT_EQ(r->prerequisites[0], b);
    ASSERT_EQ(r->refs.size(), 2u);
    EXPECT_EQ(r->refs[0].oid, a);
    EXPECT_EQ(r->refs[1].oid, "abc" + std::string(37, '0'));
    EXPECT_EQ(r->refs[1].name, "refs/heads/main");
    // git itself writes the commit's subject after a prerequisite's id.
    auto with_subject =
        read_bundle_header(bytes_of("# v2 git bundle\n-" + b + " Add the mail page\n" + a + " HEAD\n\nP"));
    ASSERT_TRUE(with_subject) << with_subject.error().to_string();
    EXPECT_EQ(with_subject->prerequisites, std::vector<std::string>{b});
    auto none = read_bundle_header(bytes_of("# v2 git bundle\n\n"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->refs.empty());
    EXPECT_EQ(none->pack_offset, 17u);
}

}  // namespace
