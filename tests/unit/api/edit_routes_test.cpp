// The edit routes of the local API on a real vault folder: the page reference (by path or by
// id, on the whole-page routes too), the Notes-scope guards (fail closed), attribute and move
// replies, secret-block edits under If-Match, and the folder routes following their pages in the
// index.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/routes/folders.hpp"
#include "api/routes/page_attributes.hpp"
#include "api/routes/page_guards.hpp"
#include "api/routes/pages.hpp"
#include "api/routes/secret_edits.hpp"
#include "base/files.hpp"
#include "history/git_state.hpp"
#include "pages/page.hpp"
#include "pages/page_lock.hpp"
#include "pages/page_ops.hpp"
#include "pages/secret.hpp"
#include "pages/trash.hpp"
#include "search/query.hpp"
#include "support/fake_api_host.hpp"
#include "support/files.hpp"
#include "support/run_command.hpp"
#include "support/settled_reply.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_vault.hpp"
#include "support/wait.hpp"
#include "support/write_faults.hpp"

namespace nuvrel::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nuvrel::testing::slurp;
using nuvrel::testing::spit;
using vault::ClientScope;

// Builds the text of a page file without writing it. The folder goes into the front matter alone,
// so a test can put the file somewhere else and have the two disagree, which the folder guards'
// tests rely on. The encrypted flag is just recorded: the body is rendered as given, so a caller
// wanting a sealed page must pass ciphertext. The fixed date keeps the text the same from run to
// run.
std::string page_with_id(std::string_view id, std::string_view folder, std::string_view body, bool encrypted = false) {
    pages::PageMeta meta;
    meta.id = std::string(id);
    meta.title = "T " + std::string(id);
    meta.folder = std::string(folder);
    meta.encrypted = encrypted;
    meta.created_at = meta.updated_at = *base::UtcDateTime::parse_rfc3339("2026-01-01T00:00:00Z");
    return *pages::render_page_text(meta, body);
}

// Calls the route functions directly, with no server between, against a fake host whose vault is a
// real temporary folder. Tests put files there with spit, which bypasses the routes and so the
// index as well.
class EditRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // The search state has to exist before the vault is opened, since open is handed a pointer
        // to it. The key that open returns is what WholeBodyPageStaysSealed seals and unseals
        // with.
        host->search = std::make_shared<search::SearchState>();
        key = tv.open(*host->vault, host->search.get());
    }

    // Calls a route as the given scope; the body is sent as JSON.
    Response call(Response (*route)(const RouteInput&), ClientScope scope, std::map<std::string, std::string> params,
                  std::string body = "{}", std::optional<std::string> if_match = std::nullopt,
                  std::string target = "/x", std::vector<std::string> namespaces = {}) {
        Request req;
        req.target = std::move(target);
        req.content_type = "application/json";
        req.body = std::move(body);
        req.if_match = std::move(if_match);
        // The client's name is fixed, and refusals quote it as 'Client'. An empty namespace list
        // means no limit, so tests of the limit pass one, such as {"a"}.
        const AuthInfo who{"c", "Client", std::nullopt, scope, std::move(namespaces)};
        const RouteInput in{ctx, req, &who, params};
        return nuvrel::testing::settled_reply(route(in));
    }
    static std::map<std::string, std::string> page(std::string p) { return {{"path_or_id", std::move(p)}}; }
    // Parses the body as a JSON error object. Several whole-page and folder routes answer refusals
    // in plain text, for which the parse would throw; tests of those compare r.body instead.
    static std::string error_code(const Response& r) { return json::parse(r.body)["error"]["code"]; }
    static std::string error_message(const Response& r) { return json::parse(r.body)["error"]["message"]; }
    // Gives nullopt when the reply has no such header, which some tests expect; the others must
    // know it is there before they dereference the result. The name is matched in lower case.
    std::optional<std::string> etag_of(const Response& r) {
        for (const auto& [k, v] : r.headers)
            if (k == "etag") return v;
        return std::nullopt;
    }
    // Returns the paths of up to 50 pages matching the query, sorted, so tests don't depend on
    // ranking. The index's guard is held until the paths have been copied out.
    std::vector<std::string> hits(std::string_view q) {
        auto g = host->search->lock();
        std::vector<std::string> out;
        auto found = search::execute_search(***g, q, search::SearchScope::all(), 50);
        for (const auto& h : found.value()) out.push_back(h.path);
        std::sort(out.begin(), out.end());
        return out;
    }

    // The host is declared before ctx because members are initialised in this order and ctx is
    // built from it.
    std::shared_ptr<nuvrel::testing::FakeApiHost> host = std::make_shared<nuvrel::testing::FakeApiHost>();
    ApiContext ctx{host};
    nuvrel::testing::TempVault tv{"nuvrel-edit-routes"};
    base::SecretBytes key;
};

TEST_F(EditRoutes, PageReferenceKeepsToPagePathsAndFindsIds) {
    spit(tv / "general/a.md", page_with_id("id-a", "general", "a\n"));
    EXPECT_EQ(*resolve_page_ref(tv.path(), "id-a"), "general/a.md");
    // A well-formed page path comes back as given even when no such file exists, so whoever uses
    // the result still has to deal with a missing page.
    EXPECT_EQ(*resolve_page_ref(tv.path(), "general/missing.md"), "general/missing.md");
    auto none = resolve_page_ref(tv.path(), "nope");
    EXPECT_EQ(none.error().status, 404);
    EXPECT_EQ(none.error().message, "Page not found: nope");
    // Each of these holds a slash or a dot, so it is judged as a path and refused for its form: a
    // hidden folder, a step through "..", or an ending other than .md. The message starts in lower
    // case, unlike the one for an unknown id.
    for (std::string_view p : {".securenotes/config.json", ".git/HEAD", ".inbox/x.md", "general/../x.md", "a.txt"}) {
        auto r = resolve_page_ref(tv.path(), p);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().code, ApiErrorCode::NotFound) << p;
        EXPECT_EQ(r.error().message, "page not found: " + std::string(p));
    }
}

TEST_F(EditRoutes, WholePageRoutesTakeAPageId) {
    using Route = Response (*)(const RouteInput&);
    // The three methods run through the same steps. DELETE differs in answering 204, and so has no
    // JSON to look at afterwards.
    const struct {
        const char* name;
        Route route;
        std::string body;
        int status;
    } methods[] = {{"GET", api_get_page, "{}", 200},
                   {"PUT", api_update_page, R"({"content":"by id\n"})", 200},
                   {"DELETE", api_delete_page, "{}", 204}};
    for (const auto& m : methods) {
        // Written afresh for each method, because the PUT before changes the content and the tests
        // below expect the page to be there under its id.
        spit(tv / "general/a.md", page_with_id("id-a", "general", "a body\n"));
        const std::string before = slurp(tv / "general/a.md");
        // "ID-A" differs from the stored id in case alone, so its 404 shows that ids are matched
        // exactly.
        for (std::string_view unknown : {"nope", "ID-A"}) {
            auto r = call(m.route, ClientScope::Secrets, page(std::string(unknown)), m.body);
            EXPECT_EQ(r.status, 404) << m.name << " " << unknown;
            EXPECT_EQ(r.body, "page not found: " + std::string(unknown)) << m.name;
        }
        // Compared byte for byte: a reference that finds nothing must not touch the page, whatever
        // the method.
        EXPECT_EQ(slurp(tv / "general/a.md"), before) << m.name;

        auto r = call(m.route, ClientScope::Secrets, page("id-a"), m.body);
        ASSERT_EQ(r.status, m.status) << m.name << " " << r.body;
        auto stored = pages::load_page(tv.path(), "general/a.md");
        // The deleted page has to turn up as the one entry in the trash. The loop then moves on,
        // since the checks below parse a body and read a stored page that a deletion doesn't
        // leave.
        if (m.route == api_delete_page) {
            EXPECT_FALSE(stored) << m.name;
            auto trash = pages::list_trash_entries(tv.path(), 30);
            ASSERT_TRUE(trash && trash->size() == 1u);
            continue;
        }
        ASSERT_TRUE(stored) << m.name;
        EXPECT_EQ(json::parse(r.body)["path"], "general/a.md") << m.name;
        EXPECT_EQ(json::parse(r.body)["meta"]["id"], "id-a") << m.name;
        // The GET and PUT replies must agree with what is on disk after the call, so a PUT that
        // echoed its request without storing it would fail here.
        EXPECT_EQ(json::parse(r.body)["content"], stored->content) << m.name;
        EXPECT_EQ(stored->content, m.route == api_update_page ? "by id\n" : "a body\n") << m.name;
    }
}

TEST_F(EditRoutes, SegmentWithSlashOrDotIsAPathBeforeAnyId) {
    spit(tv / "general/a.md", page_with_id("id-a", "general", "by id\n"));
    // A file named after another page's id, and ids that are spelt like paths.
    spit(tv / "general/id-a.md", page_with_id("general/a.md", "general", "named like an id\n"));
    // The id x.y really exists, yet the dot makes the segment a path, and as one it lacks the .md
    // ending. The answer is therefore 404 and not this page.
    spit(tv / "general/dotted.md", page_with_id("x.y", "general", "dotted id\n"));
    // "id-a" has neither slash nor dot, so it is looked up as an id and finds general/a.md,
    // although general/id-a.md exists. "general/a.md" is both a path and the id of that other
    // file, and the path wins.
    const struct {
        std::string segment;
        int status;
        std::string expect;  // the content read, or the refusal
    } cases[] = {{"id-a", 200, "by id\n"},
                 {"general/id-a.md", 200, "named like an id\n"},
                 {"general/a.md", 200, "by id\n"},
                 {"x.y", 404, "page not found: x.y"}};
    for (const auto& c : cases) {
        auto r = call(api_get_page, ClientScope::Notes, page(c.segment));
        ASSERT_EQ(r.status, c.status) << c.segment << " " << r.body;
        // A refusal from this route is plain text, so the body is parsed as JSON only when the
        // case expects 200.
        EXPECT_EQ(c.status == 200 ? json::parse(r.body)["content"].get<std::string>() : r.body, c.expect) << c.segment;
    }
}

TEST_F(EditRoutes, NotesGuardOfPagesFailsClosed) {
    spit(tv / "general/plain.md", page_with_id("p", "general", "text\n"));
    // Inside a code fence the secret syntax is mere text, so this page counts as free of secrets
    // and a Notes client may change it.
    spit(tv / "general/fenced.md", page_with_id("f", "general", "```\n:::secret[x]\nk: v\n:::\n```\n"));
    spit(tv / "general/block.md", page_with_id("b", "general", ":::secret[x]\nenc:v1:AAAA\n:::\n"));
    // There is no secret block here; the encrypted flag in the front matter makes the whole body
    // count as a secret.
    spit(tv / "general/whole.md", page_with_id("w", "general", "enc:v1:AAAA", true));
    // Without front matter the file can't be read as a page, so the guard can't tell what it holds
    // and has to refuse.
    spit(tv / "general/broken.md", "no front matter");
    const std::string cannot = "cannot verify whether this page contains secrets, so the change was refused";
    const std::string secrets = "Notes token cannot modify a page containing secrets";
    // An empty refusal means the change goes through. The two texts keep apart a page known to
    // hold secrets and one that could not be checked; a missing page falls in the second group.
    const struct {
        std::string path;
        std::optional<std::string> refusal;
    } cases[] = {{"general/plain.md", {}},      {"general/fenced.md", {}},     {"general/block.md", secrets},
                 {"general/whole.md", secrets}, {"general/broken.md", cannot}, {"general/missing.md", cannot}};
    for (const auto& c : cases) {
        auto r = call(api_pin_page, ClientScope::Notes, page(c.path));
        if (!c.refusal) {
            EXPECT_EQ(r.status, 200) << c.path << r.body;
            continue;
        }
        EXPECT_EQ(r.status, 403) << c.path;
        EXPECT_EQ(error_code(r), "SCOPE_INSUFFICIENT");
        EXPECT_EQ(error_message(r), *c.refusal) << c.path;
    }
    // The guard doesn't apply to the Secrets scope, so the same missing page now gets its plain
    // 404 where a Notes client got 403.
    auto r = call(api_pin_page, ClientScope::Secrets, page("general/missing.md"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(error_message(r), "page not found: general/missing.md");
}

TEST_F(EditRoutes, AttributeRepliesAndFrontMatterBound) {
    spit(tv / "general/a.md", page_with_id("id-a", "general", ":::secret[x]\nenc:v1:AAAA\n:::\n"));
    // The default body "{}" leaves the field out, which archives the page, while an explicit null
    // brings it back. Absent and null must therefore stay distinct when the body is read.
    auto a1 = call(api_archive_page, ClientScope::Secrets, page("id-a"));
    auto a2 = call(api_archive_page, ClientScope::Secrets, page("id-a"), R"({"archived":null})");
    EXPECT_EQ(json::parse(a1.body)["meta"]["archived"], true);
    EXPECT_EQ(json::parse(a2.body)["meta"]["archived"], false);
    // Archiving replies without an etag, unlike setting the tags further down.
    EXPECT_FALSE(etag_of(a1));
    EXPECT_EQ(json::parse(a1.body)["content"], ":::secret[x]\nenc:v1:AAAA\n:::\n");
    // A wrong type is refused with 422, and so is a null title: null has a meaning for archived
    // but none here.
    EXPECT_EQ(call(api_archive_page, ClientScope::Secrets, page("id-a"), R"({"archived":"yes"})").status, 422);
    EXPECT_EQ(call(api_set_page_title, ClientScope::Secrets, page("id-a"), R"({"title":null})").status, 422);

    // Tags are kept exactly as sent: the leading blank stays, and neither "x" nor "X" is dropped
    // as a repeat.
    auto t = call(api_set_page_tags, ClientScope::Secrets, page("general/a.md"), R"({"tags":[" x","x","X"]})");
    ASSERT_EQ(t.status, 200);
    const auto meta = json::parse(t.body)["meta"];
    EXPECT_EQ(meta["tags"], json::parse(R"([" x","x","X"])"));
    ASSERT_TRUE(etag_of(t));
    // The two stamps are compared as points in time and not as text, since they may spell the same
    // moment differently. The form of the etag itself is pinned on the line after.
    EXPECT_EQ(*base::UtcDateTime::parse_rfc3339(*etag_of(t)),
              *base::UtcDateTime::parse_rfc3339(meta["updated_at"].get<std::string>()));
    EXPECT_TRUE(etag_of(t)->ends_with("+00:00"));

    const std::string before = slurp(tv / "general/a.md");
    for (auto route : {api_set_page_title, api_set_page_tags}) {
        // One value of 70000 bytes is enough to push the front matter over its bound, whether it
        // arrives as the title or as a single tag.
        const std::string big(70000, 't');
        const std::string body =
            route == api_set_page_title ? json{{"title", big}}.dump() : json{{"tags", json::array({big})}}.dump();
        auto r = call(route, ClientScope::Secrets, page("general/a.md"), body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(error_code(r), "BAD_REQUEST");
        EXPECT_TRUE(error_message(r).starts_with("invalid frontmatter: frontmatter too large")) << error_message(r);
        // The size has to be checked before the file is replaced, or the refused request would
        // leave an altered page behind.
        EXPECT_EQ(slurp(tv / "general/a.md"), before);
    }
    // The attribute routes resolve their reference by the same rule, so a file in a hidden folder
    // is simply not found, even for a Secrets client.
    EXPECT_EQ(
        call(api_set_page_title, ClientScope::Secrets, page(".securenotes/config.json"), R"({"title":"x"})").status,
        404);
}

TEST_F(EditRoutes, MoveNeverLosesAPage) {
    // Both files are called a.md, so moving one into the other's folder would overwrite a page if
    // the move didn't pick a free name.
    spit(tv / "general/a.md", page_with_id("id-a", "general", "first\n"));
    spit(tv / "work/a.md", page_with_id("id-b", "work", "second\n"));
    // Moving a page to the folder it is already in succeeds and keeps its name. Its own file must
    // not count as a clash, or it would become a-2.md.
    auto same = call(api_move_page, ClientScope::Notes, page("general/a.md"), R"({"folder":"general"})");
    EXPECT_EQ(same.status, 200) << same.body;
    EXPECT_EQ(json::parse(same.body)["path"], "general/a.md");
    auto onto = call(api_move_page, ClientScope::Notes, page("general/a.md"), R"({"folder":"work"})");
    ASSERT_EQ(onto.status, 200) << onto.body;
    // The name a.md is taken in work, so the moved page gets a number. The checks below see that
    // both texts survive and that the index knows the moved page by its new path alone.
    EXPECT_EQ(json::parse(onto.body)["path"], "work/a-2.md");
    EXPECT_TRUE(etag_of(onto));
    EXPECT_FALSE(fs::exists(tv / "general/a.md"));
    EXPECT_NE(slurp(tv / "work/a.md").find("second"), std::string::npos);
    EXPECT_NE(slurp(tv / "work/a-2.md").find("first"), std::string::npos);
    EXPECT_EQ(hits("first"), std::vector<std::string>{"work/a-2.md"});

    auto dot = call(api_move_page, ClientScope::Notes, page("work/a.md"), R"({"folder":"work/.archive"})");
    EXPECT_EQ(dot.status, 400);
    EXPECT_EQ(error_message(dot), "folder path cannot contain hidden (dot) segments");
    // The client is limited to namespace a, so a target below ai/memory/b is refused with 403 even
    // though the page itself lies in work.
    auto ns =
        call(api_move_page, ClientScope::Notes, page("work/a.md"), R"({"folder":"ai/memory/b"})", {}, "/x", {"a"});
    EXPECT_EQ(ns.status, 403);
    EXPECT_EQ(error_message(ns), "client 'Client' is not allowed memory namespace 'b'");
    // Neither refusal may have taken the page from its place.
    EXPECT_TRUE(fs::exists(tv / "work/a.md"));
}

TEST_F(EditRoutes, SecretEdits) {
    spit(tv / "general/s.md", page_with_id("id-s", "general", "# Head\n"));
    // A Notes client is refused before anything else, also for a page that is not there.
    for (auto route : {api_patch_secret, api_delete_secret, api_rename_secret}) {
        auto r = call(route, ClientScope::Notes, page("general/none.md"), "{}");
        // "{}" lacks the required fields, so the request fails as malformed before the scope is
        // looked at.
        EXPECT_EQ(r.status, 422);  // the body is read first
    }
    // With a complete body the scope is checked next, and before the page is looked up: the page
    // doesn't exist, yet the answer is 403 and not 404.
    auto n = call(api_patch_secret, ClientScope::Notes, page("general/none.md"), R"({"label":"L","fields":{}})");
    EXPECT_EQ(n.status, 403);
    EXPECT_EQ(error_message(n), "Notes token cannot modify secret blocks");

    // With upsert set, a label not yet on the page gets a new block after the existing text. The
    // reply shows it opened with its fields in name order, so password comes before username
    // although it was sent second.
    auto add = call(api_patch_secret, ClientScope::Secrets, page("general/s.md"),
                    R"({"label":"Login","fields":{"username":"ann","password":"Pw-1"},"upsert":true})");
    ASSERT_EQ(add.status, 200) << add.body;
    EXPECT_EQ(json::parse(add.body)["content"], "# Head\n\n:::secret[Login]\npassword: Pw-1\nusername: ann\n:::\n");
    const std::string stored = slurp(tv / "general/s.md");
    // The reply holds the plain password, but the file must not: on disk the block's body is an
    // enc:v1: line between readable markers.
    EXPECT_EQ(stored.find("Pw-1"), std::string::npos);
    EXPECT_NE(stored.find("\nenc:v1:"), std::string::npos);
    EXPECT_TRUE(stored.ends_with(":::\n"));
    // Kept to be used twice: as a matching If-Match for the next edit, and as a stale one once
    // that edit has changed the page.
    const std::string first_etag = *etag_of(add);

    auto other = call(api_patch_secret, ClientScope::Secrets, page("general/s.md"),
                      R"({"label":"Other","fields":{"k":"v"},"upsert":true})", first_etag);
    ASSERT_EQ(other.status, 200) << other.body;
    // The page with both blocks in it. The refused edits that follow are measured against this
    // text.
    const std::string now = slurp(tv / "general/s.md");
    // Sent without If-Match, so the request gets as far as the labels, where "Other" is already in
    // use.
    auto conflict = call(api_rename_secret, ClientScope::Secrets, page("general/s.md"),
                         R"({"old_label":"Login","new_label":"Other"})");
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(error_code(conflict), "LABEL_CONFLICT");
    // The first value was valid until "Other" was added. The second isn't a timestamp at all and
    // must fail the precondition too, not be passed over as if no If-Match had been sent.
    for (std::string stale : {first_etag, std::string("caf\xc3\xa9")}) {
        auto r = call(api_rename_secret, ClientScope::Secrets, page("general/s.md"),
                      R"({"old_label":"Login","new_label":"New"})", stale);
        EXPECT_EQ(r.status, 412) << stale;
        EXPECT_EQ(error_code(r), "PRECONDITION_FAILED");
    }
    EXPECT_EQ(slurp(tv / "general/s.md"), now);
    // Fields are stored one to a line as "name: value", so a newline in a value would break out of
    // its line. It is refused, not escaped.
    auto nl = call(api_patch_secret, ClientScope::Secrets, page("general/s.md"),
                   R"({"label":"Login","fields":{"password":"a\nb"}})");
    EXPECT_EQ(nl.status, 400);
    EXPECT_EQ(error_message(nl), "Secret label and field values may not contain newlines or control characters");
    auto missing = call(api_delete_secret, ClientScope::Secrets, page("general/s.md"), R"({"label":"Nope"})");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_code(missing), "BLOCK_NOT_FOUND");
    EXPECT_EQ(slurp(tv / "general/s.md"), now);

    // The page is named by its id here. Login remains after this deletion, so the page stays and
    // the index still finds it by its heading.
    auto kept = call(api_delete_secret, ClientScope::Secrets, page("id-s"), R"({"label":"Other"})");
    ASSERT_EQ(kept.status, 200) << kept.body;
    EXPECT_EQ(hits("head"), std::vector<std::string>{"general/s.md"});
    // Login is the last block, and what would remain is the heading "# Head". That counts as
    // empty, so the flag makes the whole page go; the reply is then 204 with neither body nor
    // etag.
    auto gone =
        call(api_delete_secret, ClientScope::Secrets, page("id-s"), R"({"label":"Login","delete_page_if_empty":true})");
    EXPECT_EQ(gone.status, 204);
    EXPECT_TRUE(gone.body.empty());
    EXPECT_FALSE(etag_of(gone));
    EXPECT_FALSE(fs::exists(tv / "general/s.md"));
    EXPECT_TRUE(hits("head").empty());
    auto trash = pages::list_trash_entries(tv.path(), 30);
    ASSERT_TRUE(trash && trash->size() == 1u);
    // The trashed copy must still contain the Login block. If the block were cut out before the
    // page was moved to the trash, the secret could not be recovered from there.
    bool block_kept = false;
    for (const auto& e : fs::directory_iterator(pages::trash_dir(tv.path())))
        block_kept = block_kept || slurp(e.path()).find(":::secret[Login]") != std::string::npos;
    EXPECT_TRUE(block_kept);
}

TEST_F(EditRoutes, WholeBodyPageStaysSealed) {
    // The whole body is sealed with the vault's key, so the block inside is plain text once the
    // outer layer is opened, with no sealing of its own.
    spit(tv / "general/w.md",
         page_with_id("id-w", "general", *pages::encrypt_full_body(":::secret[A]\nk: old\n:::\n", key), true));
    auto r =
        call(api_patch_secret, ClientScope::Secrets, page("general/w.md"), R"({"label":"A","fields":{"k":"new"}})");
    // No upsert is needed to change a block that exists. The route has to open the body first to
    // find it.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["content"], ":::secret[A]\nk: new\n:::\n");
    // load_page gives the body as stored, still sealed, so the test opens it with the key. The
    // edit must both keep the encrypted flag and seal the new text again, or a later reader would
    // take one for the other.
    auto stored = pages::load_page(tv.path(), "general/w.md");
    ASSERT_TRUE(stored && stored->meta.encrypted);
    EXPECT_EQ(*pages::decrypt_full_body(stored->content, key), ":::secret[A]\nk: new\n:::\n");
}

TEST_F(EditRoutes, NotesGuardOfFoldersLooksAtEveryFileOnDisk) {
    const std::string refused = "Notes token cannot restructure a folder containing secrets";
    const std::string cannot = "cannot verify whether this folder contains secrets, so the change was refused";
    spit(tv / "free/a.md", page_with_id("a", "free", "text\n"));
    // A folder that doesn't exist isn't refused, unlike a missing page in the page guard: there is
    // nothing in it to protect.
    EXPECT_FALSE(refuse_notes_folder_change(tv.path(), "free", ClientScope::Notes));
    EXPECT_FALSE(refuse_notes_folder_change(tv.path(), "missing", ClientScope::Notes));

    // A page lying in the folder whose front matter names another one.
    spit(tv / "work/deep/s.md", page_with_id("s", "elsewhere", ":::secret[x]\nenc:v1:AAAA\n:::\n"));
    // A page elsewhere whose front matter names the folder.
    spit(tv / "other/e.md", page_with_id("e", "named/sub", "x", true));
    // A page file the walk of the deletion takes from _media.
    spit(tv / "media/_media/m.md", page_with_id("m", "media", ":::secret[m]\nv: 1\n:::\n"));
    spit(tv / "broken/b.md", "no front matter");
    // Nothing called "named" exists on disk; it is refused because the front matter of other/e.md
    // places that page in named/sub. "work" is the reverse case, where the file lies inside but
    // names another folder. The guard has to look both ways.
    const struct {
        std::string folder;
        std::string message;
    } cases[] = {{"work", refused}, {"named", refused}, {"media", refused}, {"broken", cannot}};
    for (const auto& c : cases) {
        // The guard returns an error to send or nothing, so an empty result means the change may
        // go ahead. For the Secrets scope it is empty even where the folder can't be verified.
        auto r = refuse_notes_folder_change(tv.path(), c.folder, ClientScope::Notes);
        ASSERT_TRUE(r) << c.folder;
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(r->message, c.message) << c.folder;
        EXPECT_FALSE(refuse_notes_folder_change(tv.path(), c.folder, ClientScope::Secrets));
    }

    // The blanks around the name are there on purpose: the guard must judge the same folder the
    // rename would act on, or " work " would pass as a folder that doesn't exist.
    auto r = call(api_rename_folder, ClientScope::Notes, {{"name", " work "}}, R"({"new_name":"projects"})");
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(fs::exists(tv / "work/deep/s.md"));
    // Deletion takes its options from the query, so the body is empty and the action stands in the
    // target.
    auto d = call(api_delete_folder, ClientScope::Notes, {{"name", "work"}}, "", {}, "/api/folders/work?action=delete");
    EXPECT_EQ(d.status, 403);
    EXPECT_TRUE(fs::exists(tv / "work/deep/s.md"));
}

// The guards' walks beside a page file linked to an outside page that holds a secret and names
// another namespace, and with a subfolder flipped to and fro between the vault's folder and a link
// to the outside folder: what lies outside is never read, so neither guard refuses over it.
TEST_F(EditRoutes, FolderGuardsNeverReadOutsideThroughALink) {
    nuvrel::testing::TempDir outside{"nuvrel-outside"};
    spit(tv / "ai/memory/mine/sub/a.md", page_with_id("a", "ai/memory/mine/sub", "plain\n"));
    // This page would trip both guards if it were read: it holds a secret block, and its front
    // matter names the namespace theirs.
    spit(outside / "sub/s.md", page_with_id("s", "ai/memory/theirs", ":::secret[x]\nv: 1\n:::\n"));
    fs::create_directory_symlink(outside / "sub", tv / "ai/memory/sub-link");
    // RENAME_EXCHANGE swaps the two names in one step, so mine/sub is at each moment either the
    // real folder or the link, with no gap in which it is missing.
    const auto flip = [&] {
        return ::renameat2(AT_FDCWD, (tv / "ai/memory/mine/sub").c_str(), AT_FDCWD, (tv / "ai/memory/sub-link").c_str(),
                           RENAME_EXCHANGE);
    };
    // Limited to mine, so a page of the folder that names ai/memory/theirs is enough for the
    // namespace guard to refuse.
    const AuthInfo who{"c", "Client", std::nullopt, ClientScope::Notes, {"mine"}};
    // The same page in the vault's folder is refused by both.
    spit(tv / "ai/memory/mine/sub/s.md", slurp(outside / "sub/s.md"));
    EXPECT_TRUE(refuse_notes_folder_change(tv.path(), "ai/memory/mine", ClientScope::Notes));
    EXPECT_TRUE(refuse_foreign_namespace_folder(tv.path(), who, "ai/memory/mine"));
    fs::remove(tv / "ai/memory/mine/sub/s.md");
    // A page file that is a link to it is not read through: the folder cannot be verified, and
    // nothing it names is judged.
    fs::create_symlink(outside / "sub/s.md", tv / "ai/memory/mine/leak.md");
    // The two guards differ on a file they can't read. The secrets guard refuses because it can't
    // verify the folder; the namespace guard stays silent, as no foreign namespace was found.
    auto linked = refuse_notes_folder_change(tv.path(), "ai/memory/mine", ClientScope::Notes);
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->message, "cannot verify whether this folder contains secrets, so the change was refused");
    EXPECT_FALSE(refuse_foreign_namespace_folder(tv.path(), who, "ai/memory/mine"));
    fs::remove(tv / "ai/memory/mine/leak.md");
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        while (!stop) (void)flip();
    });
    // Whether a walk meets a flip is a matter of timing, hence the many rounds. The checks in the
    // loop are EXPECT and not ASSERT: an early return would destroy the thread while it is still
    // joinable, which ends the program.
    for (int i = 0; i < 300; ++i) {
        // A page of the listing caught mid-flip may leave the folder unverifiable; never secret.
        if (auto no = refuse_notes_folder_change(tv.path(), "ai/memory/mine", ClientScope::Notes))
            EXPECT_EQ(no->message, "cannot verify whether this folder contains secrets, so the change was refused");
        EXPECT_FALSE(refuse_foreign_namespace_folder(tv.path(), who, "ai/memory/mine"));
    }
    // The flipper has to be stopped and joined before the test returns, since it uses stop and
    // flip, which live on this stack.
    stop = true;
    flipper.join();
}

// A client limited to namespaces reaches no other namespace through a folder that holds it:
// not by renaming or deleting a parent, not as a target, not through a link or blanks.
TEST_F(EditRoutes, NamespaceLimitKeepsOffFoldersHoldingOtherNamespaces) {
    spit(tv / "ai/memory/a/x.md", page_with_id("x", "ai/memory/a", "own\n"));
    spit(tv / "ai/memory/b/y.md", page_with_id("y", "ai/memory/b", "other\n"));
    spit(tv / "ai/svc.md", page_with_id("s", "ai", "service\n"));
    // This page lies in work but belongs to namespace b by its front matter, so restructuring work
    // would reach a foreign page.
    spit(tv / "work/stray.md", page_with_id("z", "ai/memory/b", "moved by hand\n"));
    spit(tv / "free/f.md", page_with_id("f", "free", "free\n"));
    // The link leads to ai/memory, so lnk/b is another spelling of ai/memory/b that a check of the
    // text alone would let through.
    fs::create_directory_symlink("ai/memory", tv / "lnk");
    // Lists the vault's visible entries by relative path. Links are listed but not entered, which
    // is how the iterator behaves by default, so what lies behind lnk appears once.
    const auto files = [&] {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(tv.path()); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename().string().starts_with(".")) {
                // Skipping a hidden folder's name isn't enough; without this the iterator would
                // still go down into it.
                it.disable_recursion_pending();
                continue;
            }
            out.push_back(fs::relative(it->path(), tv.path()).generic_string());
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto before = files();
    const std::string spans = "spans every namespace; this client is restricted";
    const std::string not_b = "client 'Client' is not allowed memory namespace 'b'";
    using Route = Response (*)(const RouteInput&);
    // There are two answers. A folder at or above the memory root is said to span every namespace,
    // while one that lies in b, or holds a page naming it, is refused for b. Both ends of a change
    // are covered: the folder being changed and the place its pages would go.
    const struct {
        Route route;
        std::string name, body, target, message;
    } cases[] = {
        {api_rename_folder, "ai/memory", R"({"new_name":"ai/moved"})", "/x", "folder 'ai/memory' " + spans},
        {api_rename_folder, "ai", R"({"new_name":"x"})", "/x", "folder 'ai' " + spans},
        {api_rename_folder, " ai/memory ", R"({"new_name":"x"})", "/x", "folder 'ai/memory' " + spans},
        {api_rename_folder, "work", R"({"new_name":"mine"})", "/x", not_b},
        {api_rename_folder, "lnk/b", R"({"new_name":"mine"})", "/x", not_b},
        {api_rename_folder, "free", R"({"new_name":"ai/memory"})", "/x", "folder 'ai/memory' " + spans},
        {api_rename_folder, "free", R"({"new_name":" ai/memory/b/new"})", "/x", not_b},
        {api_rename_folder, "free", R"({"new_name":"lnk/b/new"})", "/x", not_b},
        {api_delete_folder, "ai/memory", "", "/x?action=move&move_to=general", "folder 'ai/memory' " + spans},
        {api_delete_folder, "ai", "", "/x?action=delete", "folder 'ai' " + spans},
        {api_delete_folder, "work", "", "/x?action=delete", not_b},
        {api_delete_folder, "free", "", "/x?move_to=ai%2Fmemory", "folder 'ai/memory' " + spans},
        {api_delete_folder, "free", "", "/x?move_to=%20ai%2Fmemory%2Fb", not_b},
        {api_delete_folder, "free", "", "/x?move_to=ai", "folder 'ai' " + spans},
    };
    for (const auto& c : cases) {
        // The Secrets scope keeps the Notes guard out of it, so a 403 here comes from the
        // namespace limit.
        auto r = call(c.route, ClientScope::Secrets, {{"name", c.name}}, c.body, {}, c.target, {"a"});
        EXPECT_EQ(r.status, 403) << c.name << " " << c.body << c.target << " " << r.body;
        EXPECT_EQ(error_code(r), "SCOPE_INSUFFICIENT") << c.name << " " << c.body << c.target;
        EXPECT_EQ(error_message(r), c.message) << c.name << " " << c.body << c.target;
    }
    // "ai /memory/ b/z" has blanks inside the path, next to the slashes. Each segment must be
    // trimmed before the check, or the name would not look like a memory folder.
    for (const std::string name : {"ai/memory", "ai", " ai/memory/b/z", "lnk/b/z", "ai /memory/ b/z"}) {
        auto r = call(api_create_folder, ClientScope::Secrets, {}, json{{"name", name}}.dump(), {}, "/x", {"a"});
        EXPECT_EQ(r.status, 403) << name << " " << r.body;
        EXPECT_TRUE(r.body.starts_with("folder 'ai") || r.body == not_b) << name << " " << r.body;
    }
    // One comparison after the whole run covers the refused renames, deletions and creations
    // together: none may have moved a file or left a new folder behind.
    EXPECT_EQ(files(), before);

    // Its own namespace and folders holding none of another stay open to it.
    EXPECT_EQ(
        call(api_create_folder, ClientScope::Secrets, {}, R"({"name":"ai/memory/a/sub"})", {}, "/x", {"a"}).status,
        201);
    // The free folder moves into the client's own namespace, and the deletion below then takes it
    // out again to kept. So f.md ends in kept, having passed through both routes.
    EXPECT_EQ(call(api_rename_folder, ClientScope::Secrets, {{"name", "free"}}, R"({"new_name":"ai/memory/a/free"})",
                   {}, "/x", {"a"})
                  .status,
              200);
    EXPECT_EQ(
        call(api_delete_folder, ClientScope::Secrets, {{"name", "ai/memory/a/free"}}, "", {}, "/x?move_to=kept", {"a"})
            .status,
        204);
    EXPECT_TRUE(fs::exists(tv / "kept/f.md"));
    // A client without a list still restructures the memory folders.
    auto all = call(api_rename_folder, ClientScope::Secrets, {{"name", "ai/memory"}}, R"({"new_name":"ai/moved"})");
    EXPECT_EQ(all.status, 200) << all.body;
    EXPECT_TRUE(fs::exists(tv / "ai/moved/b/y.md"));
}

TEST_F(EditRoutes, FolderRoutesFollowTheirPagesInTheIndex) {
    spit(tv / "work/a.md", page_with_id("a", "work", "alpha\n"));
    spit(tv / "work/sub/b.md", page_with_id("b", "work/sub", "alpha beta\n"));
    // The files were written straight to disk, so the index is given them here by hand. Otherwise
    // the search after the rename couldn't tell a page that was followed from one that was
    // unknown.
    search::batch_index_pages(std::vector<pages::Page>{*pages::load_page(tv.path(), "work/a.md"),
                                                       *pages::load_page(tv.path(), "work/sub/b.md")},
                              *host->search);
    auto r = call(api_rename_folder, ClientScope::Notes, {{"name", "work"}}, R"({"new_name":"projects"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"old_name":"work","new_name":"projects"})");
    // Pages in subfolders must be followed too, and the old paths must be gone, or they would show
    // up as further hits.
    EXPECT_EQ(hits("alpha"), (std::vector<std::string>{"projects/a.md", "projects/sub/b.md"}));

    // With move_to given and no action, the folder's pages are moved and not deleted. The file
    // keeps its name, so projects/sub/b.md becomes keep/b.md.
    auto m = call(api_delete_folder, ClientScope::Notes, {{"name", "projects/sub"}}, "", {}, "/x?move_to=keep");
    ASSERT_EQ(m.status, 204) << m.body;
    EXPECT_EQ(hits("beta"), std::vector<std::string>{"keep/b.md"});
    // This takes projects/a.md out of the index. The other alpha page had already moved to keep,
    // so it must still be found.
    auto t = call(api_delete_folder, ClientScope::Secrets, {{"name", "projects"}}, "", {}, "/x?action=delete");
    ASSERT_EQ(t.status, 204) << t.body;
    EXPECT_EQ(hits("alpha"), std::vector<std::string>{"keep/b.md"});
    EXPECT_FALSE(fs::exists(tv / "projects"));

    // The target lies inside the folder being deleted, so the pages would be moved into what is
    // then removed. The request fails and the page stays.
    auto same = call(api_delete_folder, ClientScope::Secrets, {{"name", "keep"}}, "", {}, "/x?move_to=keep%2Finner");
    EXPECT_EQ(same.status, 500);
    EXPECT_TRUE(fs::exists(tv / "keep/b.md"));
    auto general = call(api_rename_folder, ClientScope::Secrets, {{"name", "general"}}, R"({"new_name":"g2"})");
    EXPECT_EQ(general.status, 500);
    EXPECT_EQ(error_message(general), "cannot modify default folder");
}

TEST_F(EditRoutes, PagesNeverLandInAMediaFolder) {
    const std::string refused = "invalid folder name: invalid segment in path: _media";
    spit(tv / "work/a.md", page_with_id("id-a", "work", "first\n"));
    // _media is refused wherever it stands in the path: alone, as the last segment or as the
    // first.
    for (const char* folder : {"_media", "notes/_media", "_media/b"}) {
        SCOPED_TRACE(folder);
        // Both routes give the same refusal in different shapes: plain text from the creation, a
        // JSON error from the move.
        auto made = call(api_create_page, ClientScope::Notes, {}, json{{"title", "M"}, {"folder", folder}}.dump());
        EXPECT_EQ(made.status, 500);
        EXPECT_EQ(made.body, refused);
        auto moved = call(api_move_page, ClientScope::Notes, page("work/a.md"), json{{"folder", folder}}.dump());
        EXPECT_EQ(moved.status, 500);
        EXPECT_EQ(error_message(moved), refused);
    }
    // The refusal must come before any folder is made, so not even the harmless parent in
    // "notes/_media" may appear.
    EXPECT_FALSE(fs::exists(tv / "_media"));
    EXPECT_FALSE(fs::exists(tv / "notes"));
    EXPECT_TRUE(fs::exists(tv / "work/a.md"));
    // The whole segment has to match, so names that merely resemble it are accepted.
    for (const char* folder : {"media", "x_media"})
        EXPECT_EQ(call(api_create_page, ClientScope::Notes, {}, json{{"title", "M"}, {"folder", folder}}.dump()).status,
                  201)
            << folder;
}

TEST_F(EditRoutes, FolderListAndCreate) {
    // The blanks around the name are trimmed before the folder is made, and the reply gives the
    // trimmed name. The second request, without blanks, therefore meets an existing folder.
    auto c = call(api_create_folder, ClientScope::Notes, {}, R"({"name":"  fresh/inner "})");
    EXPECT_EQ(c.status, 201);
    EXPECT_EQ(c.body, R"({"name":"fresh/inner"})");
    auto again = call(api_create_folder, ClientScope::Notes, {}, R"({"name":"fresh/inner"})");
    EXPECT_EQ(again.status, 500);
    EXPECT_EQ(again.body, "folder already exists: fresh/inner");
    EXPECT_EQ(call(api_create_folder, ClientScope::Notes, {}, R"({"name":".hidden"})").body,
              "folder path cannot contain hidden (dot) segments");
    fs::create_directories(tv / "ai/memory/a");
    fs::create_directories(tv / "ai/memory/b");
    // The list shows B but not its _media folder. It also puts B between ai and fresh, so the
    // order ignores case; by bytes B would come first.
    fs::create_directories(tv / "B/_media");
    auto all = call(api_list_folders, ClientScope::Notes, {});
    EXPECT_EQ(all.body, R"(["ai","ai/memory","ai/memory/a","ai/memory/b","B","fresh","fresh/inner"])");
    // For a client limited to a, b drops out of the list while the parents ai and ai/memory stay.
    auto limited = call(api_list_folders, ClientScope::Notes, {}, "{}", {}, "/x", {"a"});
    EXPECT_EQ(limited.body, R"(["ai","ai/memory","ai/memory/a","B","fresh","fresh/inner"])");
    EXPECT_EQ(call(api_create_folder, ClientScope::Notes, {}, R"({"name":"ai/memory/b/x"})", {}, "/x", {"a"}).status,
              403);
}

// A PUT's page file is flushed before its reply, beside the index's commit or (no index) at once:
// a failed flush answers 500 with the system's error, which the page layer's failures answer too.
// Its answer comes once the index has the page, as a DELETE's once the index has let it go.
TEST_F(EditRoutes, PageWritesAnswerOnceFlushedAndIndexed) {
    // The run with no index comes second because it resets the host's search state for good. From
    // then on hits has nothing to query, hence the conditions around it.
    for (const bool indexed : {true, false}) {
        SCOPED_TRACE(indexed ? "with the index" : "with no index");
        if (!indexed) host->search.reset();
        spit(tv / "general/a.md", page_with_id("id-a", "general", "a body\n"));
        auto put = call(api_update_page, ClientScope::Secrets, page("general/a.md"), R"({"content":"quinceword\n"})");
        ASSERT_EQ(put.status, 200) << put.body;
        if (indexed) EXPECT_EQ(hits("quinceword"), std::vector<std::string>{"general/a.md"});
        {
            // The fault lasts for this block alone, so the deletion that follows flushes normally.
            // put is declared outside so that its reply can be examined afterwards.
            nuvrel::testing::ScopedFsyncFault fault(EIO);
            put = call(api_update_page, ClientScope::Secrets, page("general/a.md"), R"({"content":"plumword\n"})");
        }
        EXPECT_EQ(put.status, 500);
        EXPECT_EQ(put.body, "I/O error: Input/output error (os error 5)");
        // The name holds the new page all the same, and the index follows it.
        EXPECT_EQ(pages::load_page(tv.path(), "general/a.md")->content, "plumword\n");
        if (indexed) EXPECT_EQ(hits("plumword"), std::vector<std::string>{"general/a.md"});
        auto del = call(api_delete_page, ClientScope::Secrets, page("general/a.md"));
        ASSERT_EQ(del.status, 204) << del.body;
        if (indexed) EXPECT_TRUE(hits("plumword").empty());
    }
}

// While armed, the flush of any file named p0.md fails: one writer's file among the others'.
std::atomic<bool> g_fail_p0{false};

// The hook is handed nothing but a descriptor, so it finds the file's path through /proc. readlink
// doesn't end its result with a null, which is why the view is built from the returned length. A
// failure sets errno and returns -1 as fsync itself does; other flushes are really made.
int failing_p0_fsync(int fd) {
    if (g_fail_p0.load()) {
        char link[4096];
        const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), link, sizeof link);
        if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)).ends_with("/p0.md")) {
            errno = EIO;
            return -1;
        }
    }
    return ::fsync(fd);
}

// Writers at once share the flushes' batches and the index's commits: each write lands whole (its
// file, the index, the history, which git itself then shows), and the write whose file fails to
// flush is the only one told so.
TEST_F(EditRoutes, ConcurrentWritesEachLandAndOnlyTheFailedOneHearsItsFailure) {
    const std::string git = "git -C " + nuvrel::testing::shell_quote(tv.path().string());
    ASSERT_EQ(nuvrel::testing::run_command(git + " init -q").exit_code, 0);
    host->git = std::make_shared<history::GitState>(history::GitStateOptions{nullptr, false});
    history::open_git_history(tv.path(), *host->git);
    constexpr int kWriters = 6, kRounds = 8;
    // Even writers share f0 and odd ones f1, so three pages are written at once in each folder.
    auto path_of = [](int w) { return fmt::format("f{}/p{}.md", w % 2, w); };
    // Letters alone, so the index keeps each word whole.
    auto word_of = [](int w, int r) { return fmt::format("zq{}q{}", char('a' + w), char('a' + r)); };
    for (int w = 0; w < kWriters; ++w)
        spit(tv / path_of(w), page_with_id(fmt::format("id-{}", w), fmt::format("f{}", w % 2), "first\n"));
    base::set_fsync_hook(&failing_p0_fsync);
    // Takes the hook off and disarms it however the test ends; both are global and would otherwise
    // carry over into later tests.
    struct Unhook {
        ~Unhook() {
            base::set_fsync_hook(nullptr);
            g_fail_p0 = false;
        }
    } unhook;
    // The outer vector has its full size before the threads start, and each writer appends to its
    // own inner one, so no lock is needed.
    std::vector<std::vector<Response>> replies(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                // Writer 0's last write is the one whose flush fails.
                if (w == 0 && r + 1 == kRounds) g_fail_p0 = true;
                const json body{{"content", fmt::format("The word {} marks this write.\n", word_of(w, r))}};
                replies[w].push_back(call(api_update_page, ClientScope::Secrets, page(path_of(w)), body.dump()));
            }
        });
    for (auto& t : writers) t.join();
    for (int w = 0; w < kWriters; ++w) {
        SCOPED_TRACE(path_of(w));
        for (int r = 0; r < kRounds; ++r) {
            const bool failed = w == 0 && r + 1 == kRounds;
            EXPECT_EQ(replies[w][r].status, failed ? 500 : 200) << r << ": " << replies[w][r].body;
            if (failed) {
                EXPECT_EQ(replies[w][r].body, "I/O error: Input/output error (os error 5)");
            }
        }
        // The last word is expected for writer 0 as well: its reply was a failure, but the file
        // had already been replaced, and both the page and the index hold the new text.
        const std::string last = word_of(w, kRounds - 1);
        EXPECT_EQ(pages::load_page(tv.path(), path_of(w))->content,
                  fmt::format("The word {} marks this write.\n", last));
        EXPECT_EQ(hits(last), std::vector<std::string>{path_of(w)});
        // The word of the round before must be gone, so an update replaces a page's entry in the
        // index and doesn't add to it.
        EXPECT_TRUE(hits(word_of(w, kRounds - 2)).empty());
    }
    base::set_fsync_hook(nullptr);
    // One pending change for them all; committed, git shows each page as its file holds it.
    ASSERT_TRUE(host->git->view_batch()->pending);
    // Commits the pending batch at once, so the history can be compared here without waiting for a
    // commit to come by itself.
    const auto committed = history::flush_git_batch(*host->git);
    ASSERT_TRUE(committed) << committed.error().display();
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(nuvrel::testing::run_command(git + " show HEAD:" + path_of(w)).out, slurp(tv / path_of(w)));
    // fsck checks the repository's objects with git's own rules, beyond the page contents compared
    // above.
    EXPECT_EQ(nuvrel::testing::run_command(git + " fsck --strict 2>&1").exit_code, 0);
}

// The flushes of the files under f0/ and f1/, as the flusher makes them, once the gate page's
// flush has let it on: that flush holds the flusher until the test opens the gate, so the writes
// made meanwhile are all in its next batch.
struct GatedFlushes {
    std::string vault;    // the vault folder's real path
    std::string failing;  // flushes of a path ending so fail with EIO
    // Guards reached, open and seen, which the test and the flushing thread share. vault and
    // failing are set before the hook is installed and just read from then on.
    std::mutex mu;
    std::condition_variable cv;
    // A handshake: the hook sets reached once the gate page's flush has begun, and the test sets
    // open to let it go on.
    bool reached = false, open = false;
    std::vector<std::string> seen;  // vault-relative
};
// The hook is a plain function with no argument for its state, so it finds the current case here.
// The pointer must be set before the hook is installed.
GatedFlushes* g_gated = nullptr;

int gated_fsync(int fd) {
    char link[4096];
    const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), link, sizeof link);
    // If the link can't be read the path is empty, which matches none of the tests below, and the
    // flush is simply made.
    const std::string path = n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
    std::unique_lock lk(g_gated->mu);
    if (path.ends_with("/gate.md")) {
        g_gated->reached = true;
        g_gated->cv.notify_all();
        // Waiting gives up the lock, so the test can get in to set open. Once set it stays set, so
        // a later flush of the gate page would pass straight through.
        g_gated->cv.wait(lk, [] { return g_gated->open; });
    }
    // Noted before the failure below, so a flush that is made to fail is counted too. For a vault
    // at /v, "/v/f0/a.md" is kept as "f0/a.md"; the gate's folder g doesn't match the "/f" prefix.
    if (path.starts_with(g_gated->vault + "/f")) g_gated->seen.push_back(path.substr(g_gated->vault.size() + 1));
    // "/f0" matches the folder's own flush and not those of its files, whose paths end in a file
    // name.
    if (!g_gated->failing.empty() && path.ends_with(g_gated->failing)) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

// Writes queued together into one folder share its one flush, made after all of them were placed,
// and are each answered by it: all durable and answered, or, when that flush fails, every write in
// that folder told so and the one in the other folder answered as written.
TEST_F(EditRoutes, WritesInOneFolderShareItsFlushAndEachHearsItsOutcome) {
    const std::vector<std::string> paths = {"f0/a.md", "f0/b.md", "f1/c.md"};
    // The statuses stand in the order of paths. In the second case a.md and b.md are flushed
    // without error themselves, yet both answer 500, because a write counts as done only with its
    // folder flushed.
    const struct {
        const char* name;
        std::string failing;
        std::vector<int> statuses;
    } cases[] = {{"every flush made", "", {200, 200, 200}}, {"f0's folder flush fails", "/f0", {500, 500, 200}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(tv / "g/gate.md", page_with_id("gate", "g", "gate\n"));
        for (std::size_t i = 0; i < paths.size(); ++i)
            spit(tv / paths[i], page_with_id(fmt::format("id-{}", i), paths[i].substr(0, 2), "first\n"));
        GatedFlushes gated;
        // /proc reports resolved paths, so the prefix must be resolved as well, or a temporary
        // folder reached through a link would never match.
        gated.vault = fs::canonical(tv.path()).string();
        gated.failing = c.failing;
        g_gated = &gated;
        base::set_fsync_hook(&gated_fsync);
        struct Unhook {
            ~Unhook() { base::set_fsync_hook(nullptr); }
        } unhook;
        // The first letter of the case's name goes into the word, giving "zqeqa" in the first case
        // and "zqfqa" in the second. A hit in the second case thus can't come from what the first
        // one wrote.
        auto word = [&](std::size_t i) { return fmt::format("zq{}q{}", c.name[0], char('a' + i)); };
        auto content = [&](std::size_t i) { return fmt::format("The word {} marks it.\n", word(i)); };
        std::thread gate([&] {
            EXPECT_EQ(call(api_update_page, ClientScope::Secrets, page("g/gate.md"), json{{"content", "open\n"}}.dump())
                          .status,
                      200);
        });
        {
            // Nothing else may be written until the flusher is held at the gate, or a write could
            // go out in an earlier batch. The time limit turns a flush that doesn't come into a
            // failure and not a hang.
            std::unique_lock lk(gated.mu);
            ASSERT_TRUE(gated.cv.wait_for(lk, std::chrono::seconds{60}, [&] { return gated.reached; }));
        }
        std::vector<Response> replies(paths.size());
        std::vector<std::thread> writers;
        for (std::size_t i = 0; i < paths.size(); ++i)
            writers.emplace_back([&, i] {
                replies[i] =
                    call(api_update_page, ClientScope::Secrets, page(paths[i]), json{{"content", content(i)}}.dump());
            });
        // Each placed and queued (its handler has let go of its page) while the flusher waits.
        for (std::size_t i = 0; i < paths.size(); ++i) {
            // Seeing the new text proves the file was replaced, but the handler may not have
            // queued its flush yet. Taking the page's lock afterwards waits until the handler has
            // let go of it.
            ASSERT_TRUE(
                nuvrel::testing::wait_until([&] { return slurp(tv / paths[i]).find(content(i)) != std::string::npos; },
                                            std::chrono::seconds{60}, std::chrono::milliseconds{1}));
            (void)pages::lock_page(tv.path(), paths[i]);
        }
        {
            // Set under the lock, so the change can't fall between the hook's test of open and its
            // going to sleep, where the notification would be lost.
            std::lock_guard lk(gated.mu);
            gated.open = true;
        }
        gated.cv.notify_all();
        gate.join();
        for (auto& t : writers) t.join();
        // Taken off before seen is read below without the lock.
        base::set_fsync_hook(nullptr);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(paths[i]);
            EXPECT_EQ(replies[i].status, c.statuses[i]) << replies[i].body;
            if (c.statuses[i] != 200) {
                EXPECT_EQ(replies[i].body, "I/O error: Input/output error (os error 5)");
            }
            // Checked for the failed writes too: the folder's flush comes after the files are in
            // place, so its failure doesn't bring the old text back.
            EXPECT_EQ(pages::load_page(tv.path(), paths[i])->content, content(i));
            if (c.statuses[i] == 200) {
                EXPECT_EQ(hits(word(i)), std::vector<std::string>{paths[i]});
            }
        }
        // Each file flushed, and each folder once, after the gate.
        std::sort(gated.seen.begin(), gated.seen.end());
        // The list is sorted first, as the order within a batch isn't part of the promise. It
        // isn't freed of repeats, so a second flush of f0 would show up as an extra entry.
        EXPECT_EQ(gated.seen, (std::vector<std::string>{"f0", "f0/a.md", "f0/b.md", "f1", "f1/c.md"}));
    }
    host->search->wait_applied();
}

}  // namespace
}  // namespace nuvrel::api
