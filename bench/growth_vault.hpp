#pragma once
// A growth vault made through the benches' own command host: its pages written, indexed and
// committed (packed by git's gc from `gc_from` pages on), left locked. With `stamped`, each
// document keeps its file's stamp as the program's own writes do, so the first unlock finds the
// index current instead of reading every page into it again beside what is measured.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "bench_result.hpp"
#include "host_call.hpp"
#include "page_vault.hpp"
#include "pages/secret.hpp"
#include "search/engine.hpp"
#include "search/maintenance.hpp"
#include "search/page_stamp.hpp"
#include "shell/app.hpp"
#include "support/run_command.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::bench {

inline void make_indexed_growth_vault(const shell::App& app, shell::CommandHost& host,
                                      const std::filesystem::path& vault, int pages, const std::string& password,
                                      int gc_from = 10'000, bool stamped = false) {
    const auto t = std::chrono::steady_clock::now();
    call(host, "create_vault", {{"password", password}, {"vaultDir", vault.string()}});
    auto key = app.state<vault::VaultState>()->get_master_key();
    if (!key) die("no key after create_vault");
    std::vector<search::SearchDocument> docs;
    docs.reserve(static_cast<std::size_t>(pages));
    if (!make_growth_vault(vault, pages, std::span<const std::uint8_t>(key->data(), key->size()),
                           [&](const pages::Page& p) {
                               docs.push_back(pages::build_search_document(p));
                               if (!stamped) return;
                               const int fd = ::open((vault / p.path).c_str(), O_RDONLY | O_CLOEXEC);
                               if (fd < 0) die("cannot open a page just written");
                               docs.back().file_stamp = search::written_page_stamp(fd);
                               ::close(fd);
                           }))
        die("could not write the pages");
    call(host, "key_lock_vault", nlohmann::json::object());
    {
        auto index = search::open_search_index(search::search_index_dir(vault));
        if (!index) die(index.error().to_string());
        if (auto r = search::replace_all_search_documents(*index, docs); !r) die(r.error().to_string());
    }
    const std::string git = "git -C " + testing::shell_quote(vault.string()) +
                            " -c user.name=bench -c user.email=bench@localhost -c gc.auto=0";
    if (testing::run_command(git + " add -A >/dev/null 2>&1 && " + git + " commit -qm pages >/dev/null 2>&1")
            .exit_code != 0)
        die("git commit of the pages failed");
    if (pages >= gc_from && testing::run_command(git + " gc -q >/dev/null 2>&1").exit_code != 0) die("git gc failed");
    std::printf("vault of %d pages made in %.1f s\n", pages, ms_since(t) / 1000);
    std::fflush(stdout);
}

}  // namespace nuvrel::bench
