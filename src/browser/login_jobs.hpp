#pragma once
// The browser login jobs of one API host: a client queues a login with a page's credential, the
// paired extension takes it with a poll and reports the outcome. Held in memory only. Ages are
// whole seconds on the host's monotonic clock and the sweep runs inside the operations, so a job
// changes state at the next call that looks, never by a timer.
// The host has one BrowserJobs, with its one-permit wake-up signal.
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/secret.hpp"

namespace nuvrel::browser {

struct BrowserCredential {
    std::string page_path;
    std::string page_title;
    std::string label;
    std::map<std::string, base::SecretString> fields;  // byte order of the keys
    std::optional<base::SecretString> url;             // the block's URL field, unchanged
};

struct BrowserJobPayload {
    std::string id;
    std::optional<base::SecretString> url;
    bool submit = true;
    std::string requested_by;
    BrowserCredential credential;

    // Field values and URLs zeroed; what is left says nothing of the credential.
    void wipe() noexcept;
};

enum class BrowserJobState { Queued, Taken, Done };
// "queued", "taken", "done".
std::string_view job_state_text(BrowserJobState state) noexcept;

struct BrowserJobStatus {
    std::string id;
    BrowserJobState state = BrowserJobState::Queued;
    std::optional<bool> ok;
    std::optional<std::string> message;
};

// Wakes one waiting poll per notice; with none waiting it keeps one permit (they do not add up)
// for the next wait. The waiting itself is the caller's: a timer of the server's runtime.
class WakeSignal {
public:
    class Waiter {
    public:
        virtual ~Waiter() = default;
        // Called once, on the notifying thread, after the waiter left the list.
        virtual void wake() = 0;
    };

    // True when a stored permit was taken (`w` is not kept); otherwise `w` waits for a notice.
    bool wait(const std::shared_ptr<Waiter>& w);
    // Takes `w` off the list. False when a notice already took it: its wake is on the way.
    bool forget(const Waiter* w);
    void notify();

private:
    std::mutex mutex_;
    std::deque<std::weak_ptr<Waiter>> waiters_;
    bool permit_ = false;
};

// The queue's refusals of a new job.
enum class EnqueueError { Full, NoRandom };

class BrowserJobs {
public:
    static constexpr std::chrono::seconds kPickUpLimit{60};
    static constexpr std::chrono::seconds kDoneRetention{600};
    static constexpr std::chrono::seconds kConnectedWindow{90};
    static constexpr std::chrono::seconds kLongestWait{25};
    static constexpr std::size_t kMaxJobs = 256;
    static constexpr std::string_view kExpiredText = "no browser extension picked the job up in time";
    static constexpr std::string_view kLockedText = "the vault was locked before the extension took the job";

    explicit BrowserJobs(const base::Clock& clock = base::system_clock()) : clock_(&clock) {}
    BrowserJobs(const BrowserJobs&) = delete;
    BrowserJobs& operator=(const BrowserJobs&) = delete;

    // Sweeps, then queues the payload under a new random id (written into it) and wakes one
    // waiting poll. Full when `kMaxJobs` are still held after the sweep.
    std::expected<std::string, EnqueueError> enqueue(BrowserJobPayload payload);
    // One look of a poll: records the poll, sweeps, and takes the oldest queued job's payload.
    std::optional<BrowserJobPayload> take_queued();
    // The payload of a job taken by a poll that hung up before the reply reached it: the job is
    // queued again in its place, its pick-up time still counted from when it was queued, and a
    // waiting poll is woken. A payload whose job is no longer taken is wiped.
    void give_back(BrowserJobPayload payload);
    // A taken job becomes done with the outcome; false for any other job or id.
    bool finish(std::string_view id, bool ok, std::string message);
    // Sweeps, then the job's state; none for an id no job has.
    std::optional<BrowserJobStatus> status(std::string_view id);
    // A poll younger than the connected window.
    bool is_extension_connected() const;
    // The key lock: every queued job ends done, not ok, with `kLockedText`; its payload is wiped.
    void end_queued_jobs();

    WakeSignal& signal() noexcept { return signal_; }
    std::chrono::steady_clock::time_point now() const { return clock_->steady_now(); }

private:
    struct Job {
        std::string id;
        BrowserJobState state = BrowserJobState::Queued;
        std::optional<bool> ok;
        std::optional<std::string> message;
        std::optional<BrowserJobPayload> payload;
        std::chrono::steady_clock::time_point updated_at;
    };
    // Under `mutex_`.
    void sweep(std::chrono::steady_clock::time_point now);
    Job* find(std::string_view id);

    const base::Clock* clock_;
    mutable std::mutex mutex_;
    std::vector<Job> jobs_;
    std::optional<std::chrono::steady_clock::time_point> last_poll_;
    WakeSignal signal_;
};

}  // namespace nuvrel::browser
