// The token layer's kept settings and client registry, and the status reply's kept sync
// position, against reading the files afresh: after every step of a list of file edits
// (replaced, edited in place at the same size with the old modification time put back, edited
// twice within one clock tick, written through a hard link elsewhere, corrupted, made
// unreadable, deleted, a link retargeted, the private folder or the vault folder swapped for a
// copy), the kept and the fresh reads give the same settings, the same registry or error, the
// same sync position and the same decision for every token, right after the edit and once the
// files' stamps have settled and the kept copy is in use; the layers themselves refuse a revoked
// token and give the status reply of the fresh reads at the very next request. The vault folder
// is reached directly, where the vault files' watch vouches for the files, and through a link,
// where it cannot and the stamps serve.
#include "api/token_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/router.hpp"
#include "api/routes/status.hpp"
#include "api/vault_files_watch.hpp"
#include "base/file_stamp.hpp"
#include "support/fake_api_host.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "sync/sync_state.hpp"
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

enum class Reached { Directly, ThroughALink };
void PrintTo(Reached r, std::ostream* os) {
    *os << (r == Reached::Directly ? "directly" : "through a link");
}

class TokenFiles : public ::testing::TestWithParam<Reached> {
protected:
    void SetUp() override {
        real = fs::canonical(dir.path());
        folder = real;
        if (GetParam() == Reached::ThroughALink) {
            folder = links.path() / "vault";
            fs::create_directory_symlink(real, folder);
        }
        fs::create_directories(real / ".securenotes");
        ASSERT_TRUE(vault::write_config(real, vault::VaultConfig{}));
        auto a = vault::new_client_token("Tool A", ClientScope::Notes, kTokenA, {}, std::nullopt);
        a.id = "c-a";
        auto b = vault::new_client_token("Tool B", ClientScope::Secrets, kTokenB, {"ns"}, "agent");
        b.id = "c-b";
        registry = {1, {a, b}};
        ASSERT_TRUE(vault::save_client_registry(real, registry));
        ASSERT_TRUE(host->vault->set_vault_path(folder));
        // Where stamps never settle (a file system whose stamps are not trusted) nothing is kept,
        // and waiting for it would only spend the time limit at every step.
        const auto probe = real / "probe";
        ASSERT_TRUE(testing::spit(probe, "x"));
        keeps = wait_settled(probe);
        fs::remove(probe);
        // Through a link the watch cannot tell what the path leads to; reached directly it vouches
        // for the files wherever the kernel reports every change on the way.
        if (GetParam() == Reached::ThroughALink) {
            EXPECT_FALSE(vault_files_look(folder).has_value());
        } else if (testing::kernel_reports_every_change_under(real)) {
            EXPECT_TRUE(vault_files_look(folder).has_value());
        }
    }

    // The files as edited, by the vault's real folder; the layers read them through `folder`.
    fs::path cfg_file() const { return vault::config_path(real); }
    fs::path clients_file() const { return vault::clients_path(real); }
    fs::path sync_file() const { return sync::sync_state_path(real); }

    // Waits, by the clock, until the file's stamp may stand for its text; false when it never did.
    static bool wait_settled(const fs::path& p) {
        return testing::wait_until(
            [&] {
                auto read = base::read_file_stamped(p);
                return !read || read->stamp;
            },
            30s, 5ms);
    }

    static const vault::ClientToken* client_of(const std::expected<SharedRegistry, base::IoError>& reg,
                                               const std::string& token) {
        return reg ? vault::find_client_in((*reg)->clients, token) : nullptr;
    }

    static std::string decision(const std::expected<SharedRegistry, base::IoError>& reg, const std::string& token) {
        if (!reg) return "unavailable";
        const auto* c = client_of(reg, token);
        return c ? c->id + "/" + std::string(vault::scope_text(c->scope)) : "refused";
    }

    // Fresh reads first, then the kept ones, then the layers themselves on a status request per token.
    void same_answers(const std::string& step) {
        SCOPED_TRACE(step);
        const auto fresh_cfg = token_layer_settings_reference(folder);
        const auto kept_cfg = token_layer_settings(folder);
        EXPECT_TRUE(*fresh_cfg == *kept_cfg);
        const auto fresh = token_layer_clients_reference(folder);
        const auto kept = token_layer_clients(folder);
        ASSERT_EQ(fresh.has_value(), kept.has_value());
        if (fresh) {
            EXPECT_EQ((*fresh)->version, (*kept)->version);
            EXPECT_TRUE((*fresh)->clients == (*kept)->clients);
        } else {
            EXPECT_EQ(fresh.error().to_string(), kept.error().to_string());
        }
        const auto fresh_synced = last_synced_version_reference(folder);
        EXPECT_EQ(last_synced_version(folder), fresh_synced);
        for (const auto& token : {kTokenA, kTokenB, kTokenC}) {
            EXPECT_EQ(decision(kept, token), decision(fresh, token)) << token.substr(0, 6);
            Request req;
            req.method = "GET";
            req.target = "/api/status";
            req.host = "127.0.0.1";
            req.authorization = "Bearer " + token;
            auto reply = handle_api_request(ApiContext{host}, req);
            ASSERT_TRUE(std::holds_alternative<Response>(reply));
            const auto& res = std::get<Response>(reply);
            if (const auto* c = client_of(fresh, token)) {
                EXPECT_EQ(res.status, 200) << token.substr(0, 6);
                EXPECT_EQ(res.body, status_json_reference(
                                        StatusFields{fresh_synced, true, host->mode_name(), c->id, c->name, c->scope}))
                    << token.substr(0, 6);
            } else {
                EXPECT_EQ(res.status, 401) << token.substr(0, 6);
            }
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
    testing::TempDir links{"nuvrel-token-files-links"};
    fs::path real;    // the vault folder
    fs::path folder;  // the vault folder as the host holds it
    std::shared_ptr<testing::FakeApiHost> host = std::make_shared<testing::FakeApiHost>();
    vault::ClientRegistry registry;
    bool keeps = false;
};

TEST_P(TokenFiles, KeptReadsAnswerAsFreshReadsThroughEveryEdit) {
    const std::string hash_a = vault::token_hash(kTokenA);
    const std::string hash_c = vault::token_hash(kTokenC);
    auto synced_at = [](std::uint64_t version) {
        sync::SyncStateV2 st;
        st.backend = "hosted";
        st.last_synced_version = version;
        return st;
    };
    // Settings as written first and a registry without B.
    auto copy_without_b = [&](const fs::path& vault_dir) {
        fs::create_directories(vault_dir / ".securenotes");
        ASSERT_TRUE(vault::write_config(vault_dir, vault::VaultConfig{}));
        auto r = registry;
        r.clients.pop_back();
        ASSERT_TRUE(vault::save_client_registry(vault_dir, r));
    };
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"as written", [] {}},
        {"B revoked by a new file",
         [&] {
             auto r = registry;
             r.clients.pop_back();
             ASSERT_TRUE(vault::save_client_registry(real, r));
         }},
        {"B back", [&] { ASSERT_TRUE(vault::save_client_registry(real, registry)); }},
        {"A's hash swapped for C's in place, old mtime back",
         [&] { edit_in_place(clients_file(), [&](std::string& t) { replace_all(t, hash_a, hash_c); }); }},
        {"swapped back and again within one tick",
         [&] {
             edit_in_place(clients_file(), [&](std::string& t) { replace_all(t, hash_c, hash_a); });
             edit_in_place(clients_file(), [&](std::string& t) { replace_all(t, hash_a, hash_c); });
         }},
        {"swapped back",
         [&] { edit_in_place(clients_file(), [&](std::string& t) { replace_all(t, hash_c, hash_a); }); }},
        {"A's hash swapped for C's through a hard link in another folder, old mtime back",
         [&] {
             fs::create_hard_link(clients_file(), links.path() / "clients-link.json");
             edit_in_place(links.path() / "clients-link.json", [&](std::string& t) { replace_all(t, hash_a, hash_c); });
         }},
        {"swapped back through the link, the link removed",
         [&] {
             edit_in_place(links.path() / "clients-link.json", [&](std::string& t) { replace_all(t, hash_c, hash_a); });
             fs::remove(links.path() / "clients-link.json");
         }},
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
        {"registry back", [&] { ASSERT_TRUE(vault::save_client_registry(real, registry)); }},
        {"registry a link to another file",
         [&] {
             const auto other = real / "other-clients.json";
             auto r = registry;
             r.clients.erase(r.clients.begin());
             ASSERT_TRUE(testing::spit(other, vault::client_registry_to_json(r)));
             fs::remove(clients_file());
             fs::create_symlink(other, clients_file());
         }},
        {"linked file replaced",
         [&] { ASSERT_TRUE(testing::spit(real / "other-clients.json", vault::client_registry_to_json(registry))); }},
        {"link retargeted",
         [&] {
             const auto third = real / "third-clients.json";
             ASSERT_TRUE(testing::spit(third, vault::client_registry_to_json(vault::ClientRegistry{1, {}})));
             fs::remove(clients_file());
             fs::create_symlink(third, clients_file());
         }},
        {"registry a file again",
         [&] {
             fs::remove(clients_file());
             ASSERT_TRUE(vault::save_client_registry(real, registry));
         }},
        {"settings rewritten",
         [&] {
             vault::VaultConfig c;
             c.secret_read_rate_limit_per_minute = 7;
             ASSERT_TRUE(vault::write_config(real, c));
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
             fs::remove(vault::config_backup_path(real));
         }},
        {"settings holding a legacy token",
         [&] {
             vault::VaultConfig c;
             c.local_api_token = "legacy";
             ASSERT_TRUE(vault::write_config(real, c));
         }},
        {"legacy token edited in place",
         [&] { edit_in_place(cfg_file(), [](std::string& t) { replace_all(t, "\"legacy\"", "\"LEGACY\""); }); }},
        {"settings plain again", [&] { ASSERT_TRUE(vault::write_config(real, vault::VaultConfig{})); }},
        {"sync state written", [&] { ASSERT_TRUE(sync::write_sync_state(real, synced_at(5))); }},
        {"sync position edited in place, old mtime back",
         [&] {
             edit_in_place(sync_file(), [](std::string& t) {
                 replace_all(t, "\"last_synced_version\": 5", "\"last_synced_version\": 6");
             });
         }},
        {"sync state corrupted in place", [&] { edit_in_place(sync_file(), [](std::string& t) { t[0] = 'x'; }); }},
        {"sync state deleted", [&] { fs::remove(sync_file()); }},
        {"the private folder swapped for a copy without B",
         [&] {
             fs::rename(real / ".securenotes", links.path() / "private-away");
             copy_without_b(real);
         }},
        {"the private folder back",
         [&] {
             fs::remove_all(real / ".securenotes");
             fs::rename(links.path() / "private-away", real / ".securenotes");
         }},
        {"the vault folder swapped for a copy without B",
         [&] {
             fs::rename(real, links.path() / "vault-away");
             copy_without_b(real);
         }},
        {"the vault folder back",
         [&] {
             fs::remove_all(real);
             fs::rename(links.path() / "vault-away", real);
         }},
        {"the link to the vault retargeted to a copy without B (through a link only)",
         [&] {
             if (GetParam() != Reached::ThroughALink) return;
             copy_without_b(links.path() / "copy");
             fs::remove(folder);
             fs::create_directory_symlink(links.path() / "copy", folder);
         }},
        {"the link back to the vault",
         [&] {
             if (GetParam() != Reached::ThroughALink) return;
             fs::remove(folder);
             fs::create_directory_symlink(real, folder);
         }},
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
TEST_P(TokenFiles, EditsWithinOneTickAreEachReadAtTheNextRequest) {
    if (keeps) {
        ASSERT_TRUE(wait_settled(clients_file()));
        same_answers("kept");
        same_answers("kept, used");
    }
    const std::string hash_a = vault::token_hash(kTokenA);
    const std::string revoked(hash_a.size(), '0');
    auto a_present = [&] {
        auto reg = token_layer_clients(folder);
        return reg && vault::find_client_by_token((*reg)->clients, kTokenA).has_value();
    };
    edit_in_place(clients_file(), [&](std::string& t) { replace_all(t, hash_a, revoked); });
    EXPECT_FALSE(a_present());
    edit_in_place(clients_file(), [&](std::string& t) { replace_all(t, revoked, hash_a); });
    EXPECT_TRUE(a_present());
    edit_in_place(clients_file(), [&](std::string& t) { replace_all(t, hash_a, revoked); });
    EXPECT_FALSE(a_present());
}

INSTANTIATE_TEST_SUITE_P(Reached, TokenFiles, ::testing::Values(Reached::Directly, Reached::ThroughALink),
                         [](const auto& info) {
                             return info.param == Reached::Directly ? std::string("Directly")
                                                                    : std::string("ThroughALink");
                         });

}  // namespace
}  // namespace nuvrel::api::token_files_test_detail
