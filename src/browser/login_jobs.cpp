/*
 * Holds browser jobs in memory while they pass from the code that enqueues them to a poller that
 * takes, then finishes or returns them. A job moves from Queued to Taken to Done; its payload
 * travels out with the taker and is wiped when the job expires or is ended while queued. One mutex
 * guards the list and the last poll time. There is no timer here: old jobs are expired and dropped
 * when a job is enqueued, taken or asked about.
 */
#include "browser/login_jobs.hpp"

#include <algorithm>

#include "base/random.hpp"

namespace nuvrel::browser {

namespace {

// Whole seconds, a stored time after `now` counting as none.
std::chrono::seconds age(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point then) {
    if (then >= now) return std::chrono::seconds{0};
    // The cast truncates, so 1.9 seconds counts as 1 and a limit is reached only once its last
    // whole second has passed.
    return std::chrono::duration_cast<std::chrono::seconds>(now - then);
}

}  // namespace

void BrowserJobPayload::wipe() noexcept {
    if (url) url->wipe();
    if (credential.url) credential.url->wipe();
    for (auto& [key, value] : credential.fields) value.wipe();
    credential.fields.clear();
}

std::string_view job_state_text(BrowserJobState state) noexcept {
    switch (state) {
        case BrowserJobState::Queued:
            return "queued";
        case BrowserJobState::Taken:
            return "taken";
        case BrowserJobState::Done:
            return "done";
    }
    return "queued";
}

// True means a stored permit was consumed and there is nothing to wait for; false means the waiter
// is now registered. Both happen under one lock, so a notify cannot slip between the check and the
// registration.
bool WakeSignal::wait(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lk(mutex_);
    if (permit_) {
        permit_ = false;
        return true;
    }
    waiters_.push_back(w);
    return false;
}

// False means the waiter is no longer listed, for instance because notify has already picked it.
bool WakeSignal::forget(const Waiter* w) {
    std::lock_guard lk(mutex_);
    const auto it = std::find_if(waiters_.begin(), waiters_.end(), [w](const std::weak_ptr<Waiter>& p) {
        auto live = p.lock();
        return live.get() == w;
    });
    if (it == waiters_.end()) return false;
    waiters_.erase(it);
    return true;
}

void WakeSignal::notify() {
    std::shared_ptr<Waiter> woken;
    {
        std::lock_guard lk(mutex_);
        // Waiters that have since been destroyed are skipped, so the wake-up goes to the oldest
        // live one.
        while (!woken && !waiters_.empty()) {
            woken = waiters_.front().lock();
            waiters_.pop_front();
        }
        // Permits do not add up: three notifies with no live waiter let just one later wait return
        // at once.
        if (!woken) permit_ = true;
    }
    // Called after unlocking, so wake() may use this signal again without deadlock.
    if (woken) woken->wake();
}

// Call with mutex_ held. The first pass ends overdue queued jobs and restamps them, so their
// retention as Done starts now; the second drops Done jobs whose retention is over. Taken jobs
// match neither pass.
void BrowserJobs::sweep(std::chrono::steady_clock::time_point now) {
    for (auto& j : jobs_) {
        if (j.state != BrowserJobState::Queued || age(now, j.updated_at) < kPickUpLimit) continue;
        if (j.payload) j.payload->wipe();
        j.payload.reset();
        j.state = BrowserJobState::Done;
        j.ok = false;
        j.message = std::string(kExpiredText);
        j.updated_at = now;
    }
    std::erase_if(jobs_, [now](const Job& j) {
        return j.state == BrowserJobState::Done && age(now, j.updated_at) >= kDoneRetention;
    });
}

BrowserJobs::Job* BrowserJobs::find(std::string_view id) {
    const auto it = std::find_if(jobs_.begin(), jobs_.end(), [id](const Job& j) { return j.id == id; });
    return it == jobs_.end() ? nullptr : &*it;
}

std::expected<std::string, EnqueueError> BrowserJobs::enqueue(BrowserJobPayload payload) {
    auto id = base::random_uuid_v4();
    if (!id) {
        payload.wipe();
        return std::unexpected(EnqueueError::NoRandom);
    }
    // The payload carries the id so that give_back can find its job again.
    payload.id = *id;
    {
        std::lock_guard lk(mutex_);
        const auto now = clock_->steady_now();
        // Sweeping before the count lets outdated Done jobs free their slots; those still retained
        // count towards kMaxJobs.
        sweep(now);
        if (jobs_.size() >= kMaxJobs) {
            payload.wipe();
            return std::unexpected(EnqueueError::Full);
        }
        Job j;
        j.id = *id;
        j.payload = std::move(payload);
        j.updated_at = now;
        jobs_.push_back(std::move(j));
    }
    // Sent once the job is listed and the lock released, so a woken poller can find it.
    signal_.notify();
    return std::move(*id);
}

std::optional<BrowserJobPayload> BrowserJobs::take_queued() {
    std::lock_guard lk(mutex_);
    const auto now = clock_->steady_now();
    // Recorded even when no job is queued, since polling itself is what counts as being connected.
    last_poll_ = now;
    sweep(now);
    for (auto& j : jobs_) {
        if (j.state != BrowserJobState::Queued) continue;
        j.state = BrowserJobState::Taken;
        std::optional<BrowserJobPayload> out = std::move(j.payload);
        // Moving from an optional leaves it engaged, so it is reset explicitly.
        j.payload.reset();
        return out;
    }
    return std::nullopt;
}

void BrowserJobs::give_back(BrowserJobPayload payload) {
    {
        std::lock_guard lk(mutex_);
        Job* j = find(payload.id);
        if (!j || j->state != BrowserJobState::Taken) {
            payload.wipe();
            return;
        }
        // updated_at stays as it was, so the pick-up limit still runs from enqueueing; the job
        // also keeps its place ahead of later ones.
        j->state = BrowserJobState::Queued;
        j->payload = std::move(payload);
    }
    signal_.notify();
}

bool BrowserJobs::finish(std::string_view id, bool ok, std::string message) {
    std::lock_guard lk(mutex_);
    // Only a Taken job can finish, so a second report for the same id returns false and the first
    // result stands.
    const auto it = std::find_if(jobs_.begin(), jobs_.end(),
                                 [id](const Job& j) { return j.id == id && j.state == BrowserJobState::Taken; });
    if (it == jobs_.end()) return false;
    it->state = BrowserJobState::Done;
    it->ok = ok;
    it->message = std::move(message);
    it->updated_at = clock_->steady_now();
    return true;
}

std::optional<BrowserJobStatus> BrowserJobs::status(std::string_view id) {
    std::lock_guard lk(mutex_);
    // A queued job past its limit is therefore reported as Done with the expiry text by this very
    // call.
    sweep(clock_->steady_now());
    const Job* j = find(id);
    if (!j) return std::nullopt;
    return BrowserJobStatus{j->id, j->state, j->ok, j->message};
}

bool BrowserJobs::is_extension_connected() const {
    std::optional<std::chrono::steady_clock::time_point> last;
    {
        std::lock_guard lk(mutex_);
        last = last_poll_;
    }
    // Before the first poll there is no time to compare, and the answer is false.
    return last && age(clock_->steady_now(), *last) < kConnectedWindow;
}

void BrowserJobs::end_queued_jobs() {
    std::lock_guard lk(mutex_);
    const auto now = clock_->steady_now();
    for (auto& j : jobs_) {
        // Taken jobs are left for their taker to finish.
        if (j.state != BrowserJobState::Queued) continue;
        if (j.payload) j.payload->wipe();
        j.payload.reset();
        j.state = BrowserJobState::Done;
        j.ok = false;
        j.message = std::string(kLockedText);
        j.updated_at = now;
    }
}

}  // namespace nuvrel::browser
