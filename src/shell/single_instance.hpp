#pragma once
// One desktop instance per user: the first start holds a lock in the runtime folder and
// listens on a Unix socket beside it; a later start sends it its arguments and working folder
// and ends.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::shell {

inline constexpr std::size_t kMaxHandoverBytes = 64 * 1024;

struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};

// {"args": [...], "cwd": "..."}; the error names what is wrong.
std::expected<Handover, std::string> parse_handover(std::string_view text);
std::string handover_text(const Handover& h);

// Held by the running instance: the lock and the listener, released on destruction.
class InstanceLock {
public:
    virtual ~InstanceLock() = default;
    virtual const std::filesystem::path& socket_path() const = 0;
};

struct InstanceClaim {
    std::unique_ptr<InstanceLock> lock;  // null: handed over to the running instance
};

// `folder` is made 0700 (or must already be the user's own). As the first instance, calls
// `on_handover` on a listener thread of its own for each later start. As a later one, hands
// `mine` over and returns without a lock.
std::expected<InstanceClaim, std::string> claim_single_instance(const std::filesystem::path& folder,
                                                                const Handover& mine,
                                                                std::function<void(Handover)> on_handover);

}  // namespace nuvrel::shell
