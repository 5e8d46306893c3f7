// The token layer's kept settings and client registry against reading both files afresh: after
// every step of a list of file edits (replaced, edited in place at the same size with the old
// modification time put back, edited twice within one clock tick, corrupted, made unreadable,
// deleted, a link retargeted), the kept and the fresh reads give the same settings, the same
// registry or error and the same decision for every token, right after the edit and once the
// files' stamps have settled and the kept copy is in use; the layer itself refuses a revoked
// token at the very next request.
#include "api/token_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/auth.hpp"
#include "base/file_stamp.hpp"
#include "support/fake_api_host.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vault/clients.hpp"
#include "vault/vault_config.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::api::token_files_test_detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vault::ClientScope;

const std::string kTokenA = "nvrn_" + std::string(64, 'a');
const std::string kTokenB = "nvrs_" + std::string(64, 'b');
const std::string kTokenC = "nvrn_" + std::string(64, 'c');

// Rewrites the file's bytes in place (same inode), then puts the old modification time back, as
// a tool that keeps times would: only the change time tells the edit.
void edit_in_place(const fs::path& p, const std::function<void(std::string&)>& change) {
    std::string text = testing::slurp(p);
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    change(text);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(text.size())), 0);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

class TokenFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path() / ".securenotes");
        ASSERT_TRUE(vault::write_config(dir.path(), vault::VaultConfig{}));
        auto a = vault::new_client_token("Tool A", ClientScope::Notes, kTokenA, {}, std::nullopt);
        a.id = "c-a";
        auto b = vault::new_client_token("Tool B", ClientScope::Secrets, kTokenB, {"ns"}, "agent");
        b.id = "c-b";
        registry = {1, {a, b}};
        ASSERT_TRUE(vault::save_client_registry(dir.path(), registry));
        ASSERT_TRUE(host->vault->set_vault_path(dir.path()));
        // Where stamps never settle (a file system whose stamps are not trusted) nothing is kept,
        // and waiting for it would only spend the time limit at every step.
        const auto probe = dir.path() / "probe";
        ASSERT_TRUE(testing::spit(probe, "x"));
        keeps = wait_settled(probe);
        fs::remove(probe);
    }

    fs::path cfg_file() const { return vault::config_path(dir.path()); }
    fs::path clients_file() const { return vault::clients_path(dir.path()); }

    // Waits, by the clock, until the file's stamp may stand for its text; false when it never did.
    static bool wait_settled(const fs::path& p) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            auto read = base::read_file_stamped(p);
            if (!read || read->stamp) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    static std::string decision(const std::expected<SharedRegistry, base::IoError>& reg, const std::string& token) {
        if (!reg) return "unavailable";
        auto c = vault::find_client_by_token((*reg)->clients, token);
        return c ? c->id + "/" + std::string(vault::scope_text(c->scope)) : "refused";
    }

    // Fresh reads first, then the kept ones, then the layer itself on a request per token.
    void same_answers(const std::string& step) {
        SCOPED_TRACE(step);
        const auto fresh_cfg = token_layer_settings_reference(dir.path());
        const auto kept_cfg = token_layer_settings(dir.path());
        EXPECT_TRUE(*fresh_cfg == *kept_cfg);
        const auto fresh = token_layer_clients_reference(dir.path());
        const auto kept = token_layer_clients(dir.path());
        ASSERT_EQ(fresh.has_value(), kept.has_value());
        if (fresh) {
            EXPECT_EQ((*fresh)->version, (*kept)->version);
            EXPECT_TRUE((*fresh)->clients == (*kept)->clients);
        } else {
            EXPECT_EQ(fresh.error().to_string(), kept.error().to_string());
        }
        for (const auto& token : {kTokenA, kTokenB, kTokenC}) {
            const std::string expected = decision(fresh, token);
            EXPECT_EQ(decision(kept, token), expected) << token.substr(0, 6);
            Request req;
            req.method = "GET";
            req.target = "/api/status";
            req.host = "127.0.0.1";
            req.authorization = "Bearer " + token;
            auto reply =
                api_auth_middleware(*host, req, [](const AuthInfo& who) { return plain_text(200, who.client_id); });
            ASSERT_TRUE(std::holds_alternative<Response>(reply));
            const auto& res = std::get<Response>(reply);
            if (expected == "refused" || expected == "unavailable")
                EXPECT_EQ(res.status, 401) << token.substr(0, 6);
            else
                EXPECT_EQ(res.body, expected.substr(0, expected.find('/'))) << token.substr(0, 6);
        }
    }

    // Right after the edit (nothing settled, so read afresh), then once settled twice: the first
    // read keeps the files, the second answers from what was kept.
    void after(const std::string& step) {
        same_answers(step + ", at once");
        if (!keeps) return;
        ASSERT_TRUE(wait_settled(cfg_file()));
        ASSERT_TRUE(wait_settled(clients_file()));
        same_answers(step + ", settled");
        same_answers(step + ", kept");
    }

    testing::TempDir dir{"nuvrel-token-files"};
    std::shared_ptr<testing::FakeApiHost> host = std::make_shared<testing::FakeApiHost>();
    vault::ClientRegistry registry;
    bool keeps = false;
};

TEST_F(TokenFiles, KeptReadsAnswerAsFreshReadsThroughEveryEdit) {
    const std::string hash_a = vault::token_hash(kTokenA);
    const std::string hash_c = vault::token_hash(kTokenC);
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"as written", [] {}},
        {"B revoked by a new file",
         [&] {
             auto r = registry;
             r.clients.pop_back();
             ASSERT_TRUE(vault::save_client_registry(dir.path(), r));
         }},
        {"B back", [&] { ASSERT_TRUE(vault::save_client_registry(dir.path(), registry)); }},
        {"A's hash swapped for C's in place, old mtime back",
         [&] { edit_in_place(clients_file(), [&](std::string& t) { replace_all(t, hash_a, hash_c); }); }},
        {"swapped back and again within one tick",
         [&] {
             edit_in_place(clients_file(), [&](std::string& t) { replace_all(t, hash_c, hash_a); });
             edit_in_place(clients_file(), [&](std::string& t) { replace_all(t, hash_a, hash_c); });
         }},
        {"swapped back",
         [&] { edit_in_place(clients_file(), [&](std::string& t) { replace_all(t, hash_c, hash_a); }); }},
        {"registry corrupted in place", [&] { edit_in_place(clients_file(), [](std::string& t) { t[0] = 'x'; }); }},
        {"registry mended in place", [&] { edit_in_place(clients_file(), [](std::string& t) { t[0] = '{'; }); }},
        {"registry made unreadable", [&] { fs::permissions(clients_file(), fs::perms::none); }},
        {"registry readable again",
         [&] { fs::permissions(clients_file(), fs::perms::owner_read | fs::perms::owner_write); }},
        {"registry replaced by a folder",
         [&] {
             fs::remove(clients_file());
             fs::create_directory(clients_file());
         }},
        {"registry deleted", [&] { fs::remove(clients_file()); }},
        {"registry back", [&] { ASSERT_TRUE(vault::save_client_registry(dir.path(), registry)); }},
        {"registry a link to another file",
         [&] {
             const auto other = dir.path() / "other-clients.json";
             auto r = registry;
             r.clients.erase(r.clients.begin());
             ASSERT_TRUE(testing::spit(other, vault::client_registry_to_json(r)));
             fs::remove(clients_file());
             fs::create_symlink(other, clients_file());
         }},
        {"linked file replaced",
         [&] {
             ASSERT_TRUE(testing::spit(dir.path() / "other-clients.json", vault::client_registry_to_json(registry)));
         }},
        {"link retargeted",
         [&] {
             const auto third = dir.path() / "third-clients.json";
             ASSERT_TRUE(testing::spit(third, vault::client_registry_to_json(vault::ClientRegistry{1, {}})));
             fs::remove(clients_file());
             fs::create_symlink(third, clients_file());
         }},
        {"registry a file again",
         [&] {
             fs::remove(clients_file());
             ASSERT_TRUE(vault::save_client_registry(dir.path(), registry));
         }},
        {"settings rewritten",
         [&] {
             vault::VaultConfig c;
             c.secret_read_rate_limit_per_minute = 7;
             ASSERT_TRUE(vault::write_config(dir.path(), c));
         }},
        {"settings edited in place, old mtime back",
         [&] {
             edit_in_place(cfg_file(), [](std::string& t) {
                 replace_all(t, "\"secret_read_rate_limit_per_minute\": 7", "\"secret_read_rate_limit_per_minute\": 8");
             });
         }},
        {"settings corrupted in place (the backup is read)",
         [&] { edit_in_place(cfg_file(), [](std::string& t) { t[0] = 'x'; }); }},
        {"settings deleted (the backup is read)", [&] { fs::remove(cfg_file()); }},
        {"settings and backup deleted",
         [&] {
             fs::remove(cfg_file());
             fs::remove(vault::config_backup_path(dir.path()));
         }},
        {"settings holding a legacy token",
         [&] {
             vault::VaultConfig c;
             c.local_api_token = "legacy";
             ASSERT_TRUE(vault::write_config(dir.path(), c));
         }},
        {"legacy token edited in place",
         [&] { edit_in_place(cfg_file(), [](std::string& t) { replace_all(t, "\"legacy\"", "\"LEGACY\""); }); }},
        {"settings plain again", [&] { ASSERT_TRUE(vault::write_config(dir.path(), vault::VaultConfig{})); }},
    };
    for (const auto& [name, edit] : steps) {
        edit();
        if (HasFatalFailure()) return;
        after(name);
    }
}

// The case the settle rule exists for: a kept registry edited in place at the same size with the
// old modification time put back, three times within about one clock tick, the file read after
// each edit. A stamp taken so soon after a change could match the next edit's, so it is never kept.
TEST_F(TokenFiles, EditsWithinOneTickAreEachReadAtTheNextRequest) {
    if (keeps) {
        ASSERT_TRUE(wait_settled(clients_file()));
        same_answers("kept");
        same_answers("kept, used");
    }
    const std::string hash_a = vault::token_hash(kTokenA);
    const std::string revoked(hash_a.size(), '0');
    auto a_present = [&] {
        auto reg = token_layer_clients(dir.path());
        return reg && vault::find_client_by_token((*reg)->clients, kTokenA).has_value();
    };
    edit_in_place(clients_file(), [&](std::string& t) { replace_all(t, hash_a, revoked); });
    EXPECT_FALSE(a_present());
    edit_in_place(clients_file(), [&](std::string& t) { replace_all(t, revoked, hash_a); });
    EXPECT_TRUE(a_present());
    edit_in_place(clients_file(), [&](std::string& t) { replace_all(t, hash_a, revoked); });
    EXPECT_FALSE(a_present());
}

}  // namespace
}  // namespace nuvrel::api::token_files_test_detail
