// The page and folder commands through the dispatcher over a temporary open vault: replies,
// files on disk, the index and the change titles.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/json_text.hpp"
#include "base/random.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "history/git_state.hpp"
#include "pages/listing.hpp"
#include "pages/page_json.hpp"
#include "pages/page_ops.hpp"
#include "pages/secret.hpp"
#include "pages/trash.hpp"
#include "pages/vault_files.hpp"
#include "search/maintenance.hpp"
#include "search/search_state.hpp"
#include "support/command_fixture.hpp"
#include "support/files.hpp"
#include "support/run_command.hpp"
#include "support/temp_vault.hpp"
#include "support/test_clock.hpp"
#include "support/write_faults.hpp"
#include "vault/vault_state.hpp"

using nuvrel::testing::slurp;

namespace {

using namespace nuvrel::commands;
namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kPem =
    "intro\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n";

class PageCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        nuvrel::history::GitStateOptions go;
        go.clock = &clock_;
        go.start_worker = false;
        vault_ = commands_.manage(std::make_shared<VaultState>());
        search_ = commands_.manage(std::make_shared<SearchState>());
        git_ = commands_.manage(std::make_shared<GitState>(go));
    }
    void open_vault() { key_ = dir_.open(*vault_, search_.get()); }
    Reply call(std::string_view name, const json& args) { return commands_.call(name, args.dump()); }
    json ok(std::string_view name, const json& args) {
        Reply r = call(name, args);
        EXPECT_TRUE(r.ok) << name << ": " << r.json;
        return r.ok ? json::parse(r.json) : json();
    }
    std::string err(std::string_view name, const json& args) {
        Reply r = call(name, args);
        EXPECT_FALSE(r.ok) << name << ": " << r.json;
        return r.ok ? std::string() : json::parse(r.json).get<std::string>();
    }
    std::string pending_title() {
        auto v = git_->view_batch();
        return v && v->pending_title ? *v->pending_title : "<none>";
    }
    std::set<std::string> search_paths(const std::string& q) {
        std::set<std::string> out;
        for (const auto& h :
             ok("search_pages", {{"query", q}, {"scope", "all"}, {"includeAiMemory", true}, {"limit", 50}}))
            out.insert(h["path"].get<std::string>());
        return out;
    }
    std::size_t md_in(const fs::path& d) {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(d)) n += e.path().extension() == ".md";
        return n;
    }
    std::string create(const std::string& title, const std::string& folder, const std::string& content) {
        auto j = ok("create_page", {{"title", title}, {"folder", folder}, {"content", content}});
        clock_.advance(std::chrono::seconds(1));
        return j.is_object() ? j["path"].get<std::string>() : std::string();
    }

    nuvrel::testing::TempVault dir_{"nuvrel-pagecmds"};
    nuvrel::testing::TestClock clock_;
    nuvrel::base::SecretBytes key_;
    std::shared_ptr<VaultState> vault_;
    std::shared_ptr<SearchState> search_;
    std::shared_ptr<GitState> git_;
    nuvrel::testing::CommandFixture commands_;
};

TEST_F(PageCommandsTest, EveryCommandNeedsAnOpenVault) {
    const std::pair<const char*, json> calls[] = {
        {"create_page", {{"title", "t"}, {"folder", "f"}, {"content", ""}}},
        {"read_page", {{"path", "a.md"}}},
        {"update_page", {{"path", "a.md"}, {"content", ""}}},
        {"delete_page", {{"path", "a.md"}}},
        {"delete_pages_bulk", {{"paths", json::array()}}},
        {"duplicate_page", {{"path", "a.md"}}},
        {"toggle_pin", {{"path", "a.md"}}},
        {"toggle_archive", {{"path", "a.md"}}},
        {"set_memory_reviewed", {{"path", "a.md"}, {"reviewed", true}}},
        {"toggle_encryption", {{"path", "a.md"}}},
        {"list_pages", json::object()},
        {"list_folders", json::object()},
        {"list_tags", json::object()},
        {"list_secrets", json::object()},
        {"move_page", {{"path", "a.md"}, {"newFolder", "x"}}},
        {"update_tags", {{"path", "a.md"}, {"tags", json::array()}}},
        {"update_title", {{"path", "a.md"}, {"title", ""}}},
        {"create_folder", {{"name", "x"}}},
        {"rename_folder", {{"oldName", "x"}, {"newName", "y"}}},
        {"delete_folder", {{"name", "x"}, {"action", "delete_pages"}}},
    };
    for (const auto& [name, args] : calls) EXPECT_EQ(err(name, args), "vault not open") << name;
    // The detector answers without any vault.
    EXPECT_EQ(ok("plaintext_secret_findings", {{"content", "a\nb\n" + kPem.substr(6)}}),
              json::parse(R"([{"kind":"private-key-pem","line":3}])"));
    EXPECT_EQ(ok("plaintext_secret_findings", {{"content", ""}}), json::array());
}

TEST_F(PageCommandsTest, CreateReadUpdateKeepSecretsOffTheDisk) {
    open_vault();
    const std::string content = "Bank notes\n:::secret[bank]\npassword: Tr0ub4dor-and-3\n:::\n";
    Reply raw = call("create_page", {{"title", "My Bank"}, {"folder", "credentials"}, {"content", content}});
    ASSERT_TRUE(raw.ok) << raw.json;
    auto ordered = nlohmann::ordered_json::parse(raw.json);
    std::vector<std::string> keys;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"meta", "content", "path"}));
    auto created = json::parse(raw.json);
    EXPECT_EQ(created["content"], content);
    EXPECT_EQ(pending_title(), "My Bank");
    const std::string path = created["path"];
    const auto file = slurp(dir_ / path);
    EXPECT_NE(file.find("enc:v1:"), std::string::npos);
    EXPECT_EQ(file.find("Tr0ub4dor"), std::string::npos);
    EXPECT_EQ(search_paths("notes"), std::set<std::string>{path});

    auto read = ok("read_page", {{"path", path}});
    EXPECT_NE(read["content"].get<std::string>().find("password: Tr0ub4dor-and-3"), std::string::npos);
    EXPECT_EQ(slurp(dir_ / path), file);

    ASSERT_TRUE(nuvrel::pages::replace_page_tags(dir_.path(), path, {"keep"}));
    auto updated = ok("update_page", {{"path", path}, {"content", kPem}});
    EXPECT_EQ(updated["content"], kPem);
    EXPECT_EQ(updated["meta"]["encrypted"], true);
    EXPECT_EQ(updated["meta"]["auto_encrypted"], true);
    EXPECT_EQ(updated["meta"]["tags"], json::array({"keep"}));
    EXPECT_EQ(updated["meta"]["id"], created["meta"]["id"]);
    EXPECT_EQ(slurp(dir_ / path).find("BEGIN"), std::string::npos);

    auto back = ok("update_page", {{"path", path}, {"content", "harmless\n"}});
    EXPECT_EQ(back["meta"]["encrypted"], false);
    EXPECT_FALSE(back["meta"].contains("auto_encrypted"));

    // Key-locked: the file is readable but no page is answered.
    ASSERT_TRUE(vault_->clear_keys());
    EXPECT_EQ(err("read_page", {{"path", path}}), "vault not open");
    EXPECT_EQ(err("update_page", {{"path", path}, {"content", "x"}}), "vault not open");
    EXPECT_EQ(err("create_page", {{"title", "t"}, {"folder", "f"}, {"content", ""}}), "vault not open");
}

// The editor names the version of the file its text starts from (a hash of the file's bytes, as
// sha256sum gives it); a file that moved on since (a sync pull, the local API, an editor that
// changed the body alone) is never written over, and without the argument the write stays
// unconditional.
TEST_F(PageCommandsTest, UpdateWithIfMatchWritesOnlyOverTheVersionNamed) {
    open_vault();
    const std::string path = create("Travel", "general", "train at 9:40\n");
    const auto read = ok("read_page", {{"path", path}});
    const std::string seen = read["version"];
    EXPECT_EQ(seen + "  " + (dir_ / path).string() + "\n",
              nuvrel::testing::run_command("sha256sum " + nuvrel::testing::shell_quote((dir_ / path).string())).out);
    // Another writer's version lands after the editor read the page.
    const auto theirs = ok("update_page", {{"path", path}, {"content", "train at 9:45 now\n"}});
    const std::string now = theirs["version"];
    ASSERT_NE(seen, now);
    EXPECT_EQ(ok("read_page", {{"path", path}})["version"], now);
    const std::string file = slurp(dir_ / path);

    struct Case {
        const char* what;
        json if_match;
        bool writes;
    };
    const Case cases[] = {
        {"the version read before the other write", seen, false},
        {"no version at all", "", false},
        {"the file's updated_at, which names no bytes", theirs["meta"]["updated_at"], false},
        {"the file's version in double quotes", "\"" + now + "\"", false},
        {"the file's version, as the reply gives it", now, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = call("update_page", {{"path", path}, {"content", "mine\n"}, {"ifMatch", c.if_match}});
        ASSERT_EQ(r.ok, c.writes) << r.json;
        if (!c.writes) {
            EXPECT_EQ(json::parse(r.json), "page changed since it was read: " + path);
            EXPECT_EQ(slurp(dir_ / path), file);
            continue;
        }
        EXPECT_EQ(json::parse(r.json)["version"], ok("read_page", {{"path", path}})["version"]);
        // Put the other writer's version back for the next case.
        ASSERT_TRUE(nuvrel::testing::spit(dir_ / path, file));
    }
    // Absent or null: today's unconditional write.
    EXPECT_EQ(ok("update_page", {{"path", path}, {"content", "unconditional\n"}, {"ifMatch", nullptr}})["content"],
              "unconditional\n");
    EXPECT_EQ(ok("update_page", {{"path", path}, {"content", "again\n"}})["content"], "again\n");
    EXPECT_EQ(err("update_page", {{"path", "general/none.md"}, {"content", "x"}, {"ifMatch", now}}),
              "page not found: general/none.md");
}

// Another program changes the page's body alone, its front matter (updated_at too) byte for byte
// as it was: the editor's save over the version it loaded is refused and the file keeps the other
// program's text.
TEST_F(PageCommandsTest, UpdateOverABodyChangedElsewhereIsRefused) {
    open_vault();
    const std::string path = create("Packing", "general", "socks\n");
    const auto opened = ok("read_page", {{"path", path}});
    const std::string loaded = opened["version"];
    const std::string before = slurp(dir_ / path);
    const std::string edited = before.substr(0, before.rfind("socks\n")) + "socks\nboots from another editor\n";
    ASSERT_TRUE(nuvrel::testing::spit(dir_ / path, edited));
    ASSERT_EQ(ok("read_page", {{"path", path}})["meta"], opened["meta"]);
    EXPECT_EQ(err("update_page", {{"path", path}, {"content", "socks\nmy hat\n"}, {"ifMatch", loaded}}),
              "page changed since it was read: " + path);
    EXPECT_EQ(slurp(dir_ / path), edited);
    // Once the editor has loaded that version, its save lands.
    const std::string newer = ok("read_page", {{"path", path}})["version"];
    EXPECT_NE(newer, loaded);
    EXPECT_EQ(ok("update_page", {{"path", path}, {"content", "socks\nmy hat\n"}, {"ifMatch", newer}})["content"],
              "socks\nmy hat\n");
}

TEST_F(PageCommandsTest, PagePathRulesGuardEveryCommand) {
    open_vault();
    fs::create_directories(dir_ / ".securenotes");
    const std::string inside =
        "---\nid: x\ntitle: internal\ncreated_at: 2026-01-01T00:00:00Z\n"
        "updated_at: 2026-01-01T00:00:00Z\npinned: false\narchived: false\nfolder: x\n"
        "encrypted: false\n---\nbody\n";
    std::ofstream(dir_ / ".securenotes" / "x.md") << inside;
    std::ofstream(dir_ / ".securenotes" / "x.json") << inside;
    std::ofstream(dir_ / "back\\slash.md") << inside;  // one file name on this system
    for (const std::string p : {".securenotes/x.md", ".securenotes/x.json", "../x.md", "general/../.securenotes/x.md",
                                ".securenotes\\x.md", "back\\slash.md", "/etc/x.md"}) {
        for (const char* name :
             {"read_page", "delete_page", "toggle_pin", "toggle_archive", "duplicate_page", "toggle_encryption"})
            EXPECT_EQ(err(name, {{"path", p}}), "page not found: " + p) << name;
        EXPECT_EQ(err("move_page", {{"path", p}, {"newFolder", "general"}}), "page not found: " + p);
        EXPECT_EQ(err("update_tags", {{"path", p}, {"tags", {"a"}}}), "page not found: " + p);
        EXPECT_EQ(err("update_title", {{"path", p}, {"title", "a"}}), "page not found: " + p);
        EXPECT_EQ(err("update_page", {{"path", p}, {"content", "a"}}), "page not found: " + p);
    }
    EXPECT_EQ(slurp(dir_ / ".securenotes" / "x.md"), inside);
    EXPECT_EQ(slurp(dir_ / ".securenotes" / "x.json"), inside);
    EXPECT_EQ(slurp(dir_ / "back\\slash.md"), inside);
    EXPECT_EQ(pending_title(), "<none>");
}

TEST_F(PageCommandsTest, DeleteAndBulkDelete) {
    open_vault();
    const auto a = create("Alpha", "work", "alpha words\n");
    const auto b = create("Beta", "work", "beta words\n");
    const auto c = create("Gamma", "work", "gamma words\n");
    std::ofstream(dir_ / "work" / "notes.txt") << "x";
    // Page names whose extension is not in lower case are pages all the same.
    const std::string upper = "work/DELTA.MD", mixed = "work/Eps.Md";
    fs::rename(dir_ / create("Delta", "work", "delta words\n"), dir_ / upper);
    fs::rename(dir_ / create("Epsilon", "work", "epsilon words\n"), dir_ / mixed);

    for (const auto& [path, title] : {std::pair{a, "Alpha"}, std::pair{upper, "Delta"}}) {
        auto entry = ok("delete_page", {{"path", path}});
        EXPECT_EQ(entry["original_path"], path);
        EXPECT_EQ(entry["title"], title);
        EXPECT_EQ(pending_title(), title);
        EXPECT_FALSE(fs::exists(dir_ / path));
        EXPECT_EQ(err("delete_page", {{"path", path}}), "page not found: " + path);
    }
    EXPECT_TRUE(search_paths("alpha").empty());
    EXPECT_TRUE(search_paths("delta").empty());

    auto n = ok("delete_pages_bulk", {{"paths", {b, b, "work", "work/notes.txt", "work/none.md", mixed, c}}});
    EXPECT_EQ(n, 3);
    EXPECT_FALSE(fs::exists(dir_ / mixed));
    EXPECT_FALSE(fs::exists(dir_ / c));
    EXPECT_EQ(pending_title(), "Bulk delete (3 pages)");
    EXPECT_TRUE(search_paths("words").empty());
    EXPECT_TRUE(fs::exists(dir_ / "work" / "notes.txt"));
    EXPECT_EQ(ok("delete_pages_bulk", {{"paths", json::array()}}), 0);
    EXPECT_EQ(pending_title(), "Bulk delete (0 pages)");
}

TEST_F(PageCommandsTest, AFailedTrashMoveLeavesTheUnmovedPagesFindable) {
    open_vault();
    const auto a = create("Alpha", "work", "shared words\n");
    const auto b = create("Beta", "work", "shared words\n");
    const auto c = create("Gamma", "work", "shared words\n");
    const auto recorded = pending_title();
    const std::string b_id = ok("read_page", {{"path", b}})["meta"]["id"];
    {
        // Only the trash entry of Beta cannot be written.
        nuvrel::testing::ScopedWriteFault fault(nuvrel::testing::WriteFault::Fail, EIO,
                                                nuvrel::pages::trash_slug(b_id));
        const std::string io_error = err("delete_page", {{"path", b}});
        EXPECT_FALSE(io_error.empty());
        EXPECT_EQ(search_paths("shared"), (std::set<std::string>{a, b, c}));
        EXPECT_EQ(pending_title(), recorded);

        EXPECT_EQ(err("delete_pages_bulk", {{"paths", {a, b, c}}}), io_error);
    }
    EXPECT_FALSE(fs::exists(dir_ / a));
    EXPECT_TRUE(fs::exists(dir_ / b));
    EXPECT_TRUE(fs::exists(dir_ / c));
    EXPECT_EQ(search_paths("shared"), (std::set<std::string>{b, c}));
    EXPECT_EQ(pending_title(), "Bulk delete (1 pages)");
}

TEST_F(PageCommandsTest, FlagsReviewAndDuplicate) {
    open_vault();
    const auto p = create("Plain", "work", "text\n:::secret[s]\nk: v4lue\n:::\n");
    auto first = ok("toggle_pin", {{"path", p}});
    EXPECT_EQ(first["meta"]["pinned"], true);
    EXPECT_NE(first["content"].get<std::string>().find("k: v4lue"), std::string::npos);
    EXPECT_EQ(pending_title(), "Plain");
    clock_.advance(std::chrono::seconds(2));
    EXPECT_EQ(ok("toggle_pin", {{"path", p}})["meta"]["pinned"], false);
    EXPECT_EQ(ok("toggle_archive", {{"path", p}})["meta"]["archived"], true);
    EXPECT_EQ(err("set_memory_reviewed", {{"path", p}, {"reviewed", true}}),
              "page not found: " + p + " is not a memory page");

    const auto m = create("Mem", "ai/memory/ns", "fact\n");
    auto reviewed = ok("set_memory_reviewed", {{"path", m}, {"reviewed", false}});
    EXPECT_EQ(reviewed["meta"]["reviewed"], false);
    EXPECT_EQ(pending_title(), "Mem");

    auto copy = ok("duplicate_page", {{"path", p}});
    EXPECT_EQ(copy["meta"]["title"], "Plain (Copy)");
    EXPECT_EQ(copy["meta"]["archived"], false);
    EXPECT_NE(copy["meta"]["id"], first["meta"]["id"]);
    EXPECT_NE(copy["content"].get<std::string>().find("k: v4lue"), std::string::npos);
    EXPECT_EQ(pending_title(), "Plain (Copy)");
    EXPECT_EQ(search_paths("text").count(copy["path"].get<std::string>()), 1u);

    // Changes written while key-locked stay written; only the reply fails.
    ASSERT_TRUE(vault_->clear_keys());
    EXPECT_EQ(err("toggle_pin", {{"path", p}}), "vault not open");
    EXPECT_TRUE(nuvrel::pages::load_page(dir_.path(), p)->meta.pinned);
}

TEST_F(PageCommandsTest, TagsAndTitle) {
    open_vault();
    const auto p = create("Old title", "work", "body\n");
    auto tagged = ok("update_tags", {{"path", p}, {"tags", {"b", "a", "b"}}});
    EXPECT_EQ(tagged["meta"]["tags"], json::array({"b", "a", "b"}));
    EXPECT_EQ(pending_title(), "Old title");
    auto untagged = ok("update_tags", {{"path", p}, {"tags", json::array()}});
    EXPECT_FALSE(untagged["meta"].contains("tags"));
    auto titled = ok("update_title", {{"path", p}, {"title", ""}});
    EXPECT_EQ(titled["meta"]["title"], "");
    EXPECT_EQ(titled["path"], p);
    EXPECT_EQ(pending_title(), "");
}

TEST_F(PageCommandsTest, MoveLosesNoPageAndSearchFollows) {
    open_vault();
    fs::create_directories(dir_ / "archive");
    const auto a = create("Same", "work", "apple one\n");
    // A same-named page waiting in the target.
    const std::string clash = "archive/" + fs::path(a).filename().string();
    fs::copy_file(dir_ / a, dir_ / clash);
    auto other = nuvrel::pages::parse_page_text(slurp(dir_ / clash));
    other->meta.id = "other-id";
    ASSERT_TRUE(
        nuvrel::pages::replace_page_file(dir_ / clash, *nuvrel::pages::render_page_text(other->meta, "pear two\n")));

    auto own = ok("move_page", {{"path", a}, {"newFolder", "work"}});
    EXPECT_EQ(own["path"], a);
    EXPECT_EQ(md_in(dir_ / "work"), 1u);

    auto moved = ok("move_page", {{"path", a}, {"newFolder", "archive"}});
    const std::string to = moved["path"];
    EXPECT_NE(to, clash);
    EXPECT_EQ(md_in(dir_ / "archive"), 2u);
    EXPECT_EQ(md_in(dir_ / "work"), 0u);
    EXPECT_EQ(nuvrel::pages::load_page(dir_.path(), clash)->content, "pear two\n");
    EXPECT_EQ(nuvrel::pages::load_page(dir_.path(), to)->content, "apple one\n");
    EXPECT_EQ(search_paths("apple"), std::set<std::string>{to});
    EXPECT_EQ(pending_title(), "Same");
    EXPECT_EQ(err("move_page", {{"path", to}, {"newFolder", ".securenotes"}}),
              "invalid folder name: invalid segment in path: .securenotes");
}

TEST_F(PageCommandsTest, MediaFoldersTakeNoPage) {
    open_vault();
    const std::string refused = "invalid folder name: invalid segment in path: _media";
    const auto page = create("Movable", "work", "text\n");
    for (const char* folder : {"_media", "a/_media", "_media/b", "work/_media"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(err("create_page", {{"title", "M"}, {"folder", folder}, {"content", "x\n"}}), refused);
        EXPECT_EQ(err("move_page", {{"path", page}, {"newFolder", folder}}), refused);
        EXPECT_EQ(err("create_folder", {{"name", folder}}), refused);
    }
    EXPECT_FALSE(fs::exists(dir_ / "_media"));
    EXPECT_FALSE(fs::exists(dir_ / "a"));
    EXPECT_FALSE(fs::exists(dir_ / "work/_media"));
    EXPECT_TRUE(fs::exists(dir_ / page));
    // Names that merely hold the word are ordinary folders, listed like any other.
    std::set<std::string> made;
    for (const char* folder : {"media", "x_media", "_media_x"}) made.insert(create("M", folder, "x\n"));
    std::set<std::string> listed;
    for (const auto& e : ok("list_pages", json::object())) listed.insert(e["path"].get<std::string>());
    for (const auto& p : made) EXPECT_TRUE(listed.contains(p)) << p;
}

TEST_F(PageCommandsTest, FolderCommands) {
    open_vault();
    EXPECT_EQ(ok("create_folder", {{"name", "  Work  "}}), "Work");
    EXPECT_EQ(pending_title(), "Created folder: Work");
    EXPECT_EQ(err("create_folder", {{"name", "Work"}}), "folder already exists: Work");

    const auto p = create("Deep", "a/x", "kiwi\n");
    ASSERT_EQ(ok("rename_folder", {{"oldName", " a "}, {"newName", "b"}}), json());
    EXPECT_EQ(pending_title(), "Renamed folder:  a  \u2192 b");
    const std::string renamed = "b/x/" + fs::path(p).filename().string();
    EXPECT_EQ(nuvrel::pages::load_page(dir_.path(), renamed)->meta.folder, "b/x");
    EXPECT_EQ(search_paths("kiwi"), std::set<std::string>{renamed});
    EXPECT_EQ(err("rename_folder", {{"oldName", "general/sub"}, {"newName", "z"}}), "cannot modify default folder");

    EXPECT_EQ(ok("list_folders", json::object()), json::parse(R"(["b","b/x","Work"])"));
}

TEST_F(PageCommandsTest, DeleteFolderMovingIntoArchiveWithClashes) {
    open_vault();
    // Same title within the same second gives the same file name in both folders.
    std::vector<std::string> olds, archived;
    for (int i = 0; i < 3; ++i) {
        auto o = nuvrel::pages::create_new_page(dir_.path(), "Note", i == 2 ? "old/sub" : "old",
                                                "melon " + std::to_string(i) + "\n", false, clock_);
        auto a = nuvrel::pages::create_new_page(dir_.path(), "Note", "archive", "melon a" + std::to_string(i) + "\n",
                                                false, clock_);
        ASSERT_TRUE(o && a);
        olds.push_back(o->path);
        archived.push_back(a->path);
    }
    ok("rebuild_search_index", json::object());
    EXPECT_EQ(err("delete_folder", {{"name", "old"}, {"action", "move_pages:old/sub"}}),
              "invalid folder name: cannot move pages into the folder being deleted: old/sub");
    ASSERT_EQ(ok("delete_folder", {{"name", "old"}, {"action", "move_pages:archive"}}), json());
    EXPECT_EQ(pending_title(), "Deleted folder: old");
    EXPECT_FALSE(fs::exists(dir_ / "old"));
    EXPECT_EQ(md_in(dir_ / "archive"), 6u);
    auto hits = search_paths("melon");
    EXPECT_EQ(hits.size(), 6u);
    for (const auto& h : hits) {
        EXPECT_TRUE(h.starts_with("archive/")) << h;
        EXPECT_TRUE(fs::exists(dir_ / h)) << h;
    }

    const auto t = create("Trashme", "gone", "grape\n");
    ASSERT_EQ(ok("delete_folder", {{"name", "gone"}, {"action", "delete_pages"}}), json());
    EXPECT_TRUE(search_paths("grape").empty());
    EXPECT_EQ(err("delete_folder", {{"name", " general "}, {"action", "delete_pages"}}),
              "cannot modify default folder");
    EXPECT_EQ(err("delete_folder", {{"name", "archive"}, {"action", "delete_page"}}),
              "invalid folder name: unknown action: delete_page");
    (void)t;
}

TEST_F(PageCommandsTest, Listings) {
    open_vault();
    const auto a = create("A", "work", ":::secret[bank]\nk: v\n:::\n:::secret[Alpha]\nk: v\n:::\n");
    ok("update_tags", {{"path", a}, {"tags", {"work", "Work"}}});
    const auto e = create("E", "home", "plain\n");
    ok("toggle_encryption", {{"path", e}});
    auto pages = ok("list_pages", json::object());
    ASSERT_EQ(pages.size(), 2u);
    for (const auto& p : pages) {
        EXPECT_EQ(p.size(), 3u);
        EXPECT_TRUE(p.contains("meta") && p.contains("snippet"));
        if (p["path"] == e) {
            EXPECT_EQ(p["snippet"], "[Encrypted page]");
        }
    }
    EXPECT_EQ(ok("list_tags", json::object()), json::parse(R"(["Work","work"])"));
    auto secrets = ok("list_secrets", json::object());
    ASSERT_EQ(secrets.size(), 2u);
    EXPECT_EQ(secrets[0]["label"], "Alpha");
    EXPECT_EQ(secrets[1]["label"], "bank");
    EXPECT_EQ(secrets[0]["page_path"], a);
    // Listings need no key.
    ASSERT_TRUE(vault_->clear_keys());
    EXPECT_EQ(ok("list_pages", json::object()).size(), 2u);
}

TEST_F(PageCommandsTest, ListingReplyIsTheDumpedTreesByteForByte) {
    open_vault();
    EXPECT_EQ(call("list_pages", json::object()).json, "[]");
    create("Quote \"q\" \\ back", "work", "Zürich — 東京 😀\n\tindented \x01 line\n");
    const auto p = create("Tagged", "ai/memory", ":::secret[s]\nk: v\n:::\n");
    ok("update_tags", {{"path", p}, {"tags", {"a\"b", "ü", ""}}});
    ok("toggle_pin", {{"path", p}});
    ok("toggle_encryption", {{"path", create("Sealed", "home", "plain\n")}});
    nuvrel::pages::PageMeta m;
    m.id = "custom";
    m.title = "Every field";
    m.created_at = *nuvrel::base::UtcDateTime::parse_rfc3339("2024-05-01T11:30:00+02:00");
    m.updated_at = *nuvrel::base::UtcDateTime::parse_rfc3339("2024-05-02T08:15:42.123456789Z");
    m.folder = "general";
    m.agent_ns = "agent/one";
    m.memory_type = "note";
    m.ttl_hours = 48;
    m.custom_meta = std::map<std::string, std::string>{{"k \"1\"", "v\u00e9"}, {"z", ""}};
    m.written_by_client = "cli";
    m.memory_kind = "fact";
    m.valid_from = m.created_at;
    m.reviewed = false;
    fs::create_directories(dir_ / "general");
    std::ofstream(dir_ / "general/every.md", std::ios::binary) << *nuvrel::pages::render_page_text(m, "body\n");

    const auto listed = nuvrel::pages::list_vault_pages(dir_.path());
    ASSERT_EQ(listed.size(), 4u);
    nlohmann::ordered_json tree = nlohmann::ordered_json::array();
    for (const auto& e : listed) tree.push_back(nuvrel::pages::page_list_entry_object(e));
    EXPECT_EQ(call("list_pages", json::object()).json, nuvrel::base::json::compact(tree));
    EXPECT_EQ(call("list_pages", {{"first", nullptr}}).json, nuvrel::base::json::compact(tree));
}

// The window's first screen: the first rows of the pinned pages and of each folder, the whole
// list's counts beside them; the whole list asked next is unchanged.
TEST_F(PageCommandsTest, FirstRowsReplyThenTheWholeList) {
    open_vault();
    const auto a1 = create("A1", "work", "");
    const auto a2 = create("A2", "work", "");
    const auto b1 = create("B1", "home", "");
    const auto gone = create("Old", "home", "");
    ok("toggle_archive", {{"path", gone}});
    ok("toggle_pin", {{"path", a1}});
    const auto whole = ok("list_pages", json::object());
    ASSERT_EQ(whole.size(), 4u);
    auto path_of = [](const json& list) {
        std::vector<std::string> out;
        for (const auto& e : list) out.push_back(e["path"]);
        return out;
    };
    const auto first = ok("list_pages", {{"first", 1}});
    // a1 pinned first; then one of each folder: a1 is work's, b1 home's (the archived one apart).
    EXPECT_EQ(path_of(first["pages"]), (std::vector<std::string>{a1, b1}));
    EXPECT_EQ(first["folders"], json::parse(R"({"work":2,"home":1})"));
    EXPECT_EQ(first["archived"], 1);
    EXPECT_EQ(first["pages"][0], whole[0]);
    const auto more = ok("list_pages", {{"first", 5}});
    EXPECT_EQ(path_of(more["pages"]), (std::vector<std::string>{a1, b1, a2}));
    EXPECT_EQ(ok("list_pages", json::object()), whole);
    EXPECT_FALSE(call("list_pages", {{"first", -1}}).ok);
    EXPECT_FALSE(call("list_pages", {{"first", "ten"}}).ok);
}

TEST_F(PageCommandsTest, EncryptionToggle) {
    open_vault();
    const auto p = create("T", "work", "hello\n:::secret[s]\nk: v\n:::\n");
    struct Step {
        bool encrypted, auto_encrypted;
    } steps[] = {{true, false}, {false, false}};
    for (const auto& s : steps) {
        auto r = ok("toggle_encryption", {{"path", p}});
        EXPECT_EQ(r["meta"]["encrypted"], s.encrypted);
        EXPECT_EQ(r["meta"].value("auto_encrypted", false), s.auto_encrypted);
        EXPECT_NE(r["content"].get<std::string>().find("k: v"), std::string::npos);
        EXPECT_EQ(slurp(dir_ / p).find("k: v"), std::string::npos);
    }
    // An auto-encrypted page needs two toggles; a detected secret brings it back to auto.
    const auto q = create("Q", "work", kPem);
    auto first = ok("toggle_encryption", {{"path", q}});
    EXPECT_EQ(first["meta"]["encrypted"], true);
    EXPECT_FALSE(first["meta"].contains("auto_encrypted"));
    auto second = ok("toggle_encryption", {{"path", q}});
    EXPECT_EQ(second["meta"]["auto_encrypted"], true);

    auto flagged = nuvrel::pages::load_page(dir_.path(), p);
    flagged->meta.encrypted = true;
    ASSERT_TRUE(nuvrel::pages::replace_page_file(dir_ / p, *nuvrel::pages::render_page_text(flagged->meta, "plain\n")));
    const auto before = slurp(dir_ / p);
    EXPECT_EQ(err("toggle_encryption", {{"path", p}}), "crypto error: content is not full-body encrypted");
    EXPECT_EQ(slurp(dir_ / p), before);
    EXPECT_EQ(err("toggle_encryption", {{"path", "work/none.md"}}), "page not found: work/none.md");
}

}  // namespace

namespace {

TEST_F(PageCommandsTest, TrashListRestoreAndEmpty) {
    for (const char* name : {"trash_list", "trash_empty"}) EXPECT_EQ(err(name, json::object()), "vault not open");
    EXPECT_EQ(err("trash_purge", {{"entryId", "1-x"}}), "vault not open");
    open_vault();
    EXPECT_EQ(ok("trash_list", json::object()), json::array());
    EXPECT_EQ(ok("trash_empty", json::object()), 0);

    const std::string a = create("Alpha", "work", "alpha text\n:::secret[k]\npassword: Kiwi-Lamp-5531\n:::\n");
    const std::string b = create("Beta", "work", "beta text\n");
    const std::string c = create("Gamma", "work", "gamma text\n");
    const std::string stored = slurp(dir_.path() / a);
    for (const auto& p : {a, b, c}) {
        ok("delete_page", {{"path", p}});
        // Distinct deletion times: the next delete starts in a later millisecond.
        const auto ms = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch());
        };
        for (const auto t = ms(); ms() == t;) std::this_thread::yield();
    }
    auto listed = ok("trash_list", json::object());
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["title"], "Gamma");
    EXPECT_EQ(listed[2]["title"], "Alpha");
    EXPECT_TRUE(search_paths("alpha").empty());

    auto restored = ok("trash_restore", {{"entryId", listed[2]["id"]}});
    EXPECT_EQ(restored["path"], a);
    EXPECT_NE(restored["content"].get<std::string>().find("password: Kiwi-Lamp-5531"), std::string::npos);
    EXPECT_EQ(slurp(dir_.path() / a), stored);
    EXPECT_EQ(search_paths("alpha"), std::set<std::string>{a});
    EXPECT_EQ(pending_title(), "Restored: Alpha");

    EXPECT_EQ(ok("trash_purge", {{"entryId", listed[1]["id"]}}), json());
    EXPECT_EQ(ok("trash_purge", {{"entryId", listed[1]["id"]}}), json());
    EXPECT_EQ(err("trash_purge", {{"entryId", "a.b"}}), "trash error: not a trash entry id: a.b");
    EXPECT_EQ(err("trash_restore", {{"entryId", listed[1]["id"]}}),
              "trash error: no trash entry " + listed[1]["id"].get<std::string>());
    EXPECT_EQ(ok("trash_empty", json::object()), 1);
    EXPECT_TRUE(fs::is_empty(nuvrel::pages::trash_dir(dir_.path())));
}

TEST_F(PageCommandsTest, TrashRestoreNeedsTheKeyBeforeItWrites) {
    open_vault();
    const std::string a = create("Alpha", "work", "alpha text\n");
    ok("delete_page", {{"path", a}});
    const std::string id = ok("trash_list", json::object())[0]["id"];
    ASSERT_TRUE(vault_->clear_keys());
    EXPECT_EQ(err("trash_restore", {{"entryId", id}}), "vault not open");
    EXPECT_FALSE(fs::exists(dir_.path() / a));
    EXPECT_EQ(ok("trash_list", json::object()).size(), 1u);
}

TEST_F(PageCommandsTest, TrashRestoreOfAnUnreadablePageWritesItBackAndRecordsNothing) {
    open_vault();
    const fs::path raw = dir_.path() / "work" / "raw.md";
    fs::create_directories(raw.parent_path());
    std::ofstream(raw, std::ios::binary) << "no front matter";
    ok("delete_page", {{"path", "work/raw.md"}});
    const std::string before = pending_title();
    const std::string id = ok("trash_list", json::object())[0]["id"];
    const std::string e = err("trash_restore", {{"entryId", id}});
    EXPECT_FALSE(e.empty());
    EXPECT_EQ(slurp(raw), "no front matter");
    EXPECT_EQ(ok("trash_list", json::object()), json::array());
    EXPECT_EQ(pending_title(), before);
}

}  // namespace
