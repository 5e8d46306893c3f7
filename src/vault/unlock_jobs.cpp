#include "vault/unlock_jobs.hpp"

#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "platform/thread_priority.hpp"
#include "vault/log_targets.hpp"

namespace nuvrel::vault {

void launch_unlock_job(const WatcherEnv& env, std::function<void()> body) {
    if (env.spawn) {
        env.spawn(std::move(body));
        return;
    }
    try {
        // At idle priority: each reads the vault, and none is what the window waits for after an
        // unlock (its page list, read on those cores meanwhile).
        std::thread([body = std::move(body)] {
            platform::make_thread_idle();
            body();
        }).detach();
    } catch (const std::system_error& e) {
        base::log::warn(kCryptoTarget, "[vault] Could not start a background job: {}", e.what());
    }
}

void start_unlock_jobs(std::span<const UnlockJob> jobs, const UnlockJobContext& context) {
    for (const auto& job : jobs)
        if (job.start) job.start(context);
}

}  // namespace nuvrel::vault
