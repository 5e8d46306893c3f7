#include "api/vault_files_watch.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_set_watch.hpp"
#include "sync/sync_state.hpp"
#include "vault/access_log.hpp"
#include "vault/clients.hpp"
#include "vault/vault_config.hpp"

namespace nuvrel::api {
namespace vault_files_watch_detail {
namespace {

using Watch = platform::FileSetWatch;

struct Watched {
    std::mutex mutex;
    std::optional<std::string> folder;  // what the watch covers
    Watch watch;
};

Watched& watched() {
    static Watched w;
    return w;
}

std::vector<Watch::Target> targets_of(const std::filesystem::path& folder) {
    return {{vault::config_path(folder), Watch::Kind::Contents},
            {vault::clients_path(folder), Watch::Kind::Contents},
            {sync::sync_state_path(folder), Watch::Kind::Contents},
            {vault::access_log_dir(folder), Watch::Kind::Entries}};
}

}  // namespace
}  // namespace vault_files_watch_detail

std::optional<std::uint64_t> vault_files_look(const std::filesystem::path& folder) {
    using namespace vault_files_watch_detail;
    Watched& w = watched();
    std::lock_guard lk(w.mutex);
    // Another vault: the watch moves to it (its numbers go on, so nothing kept of the last one matches).
    if (w.folder != folder.native()) {
        w.folder = folder.native();
        w.watch.watch(targets_of(folder));
    }
    return w.watch.look();
}

}  // namespace nuvrel::api
