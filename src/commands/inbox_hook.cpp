#include "commands/inbox_hook.hpp"

#include "inbox/watcher.hpp"

namespace nuvrel::commands {

std::function<void(const std::filesystem::path&, base::SecretBytes)> inbox_start_hook(
    Call& c, std::shared_ptr<InboxState> inbox, std::shared_ptr<SearchState> search, std::shared_ptr<GitState> git) {
    // The sink belongs to the application, whose states (the inbox among them) end before it.
    std::shared_ptr<base::EventSink> events(std::shared_ptr<void>(), &c.events());
    return [inbox = std::move(inbox), search = std::move(search), git = std::move(git), events = std::move(events)](
               const std::filesystem::path& vault, base::SecretBytes key) {
        inbox::start_inbox_watcher(vault, std::move(key), *inbox, inbox::InboxServices{search, git, events});
    };
}

}  // namespace nuvrel::commands
