#pragma once
// The extension pairing window and the pairing requests that wait in it for the user's answer:
// a local process that calls the pairing route gets a token only once the user accepted its
// request in the window, so no process pairs unseen. One window still yields one client.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "browser/login_jobs.hpp"

namespace nuvrel::vault {
enum class ClientScope;
}

namespace nuvrel::api {

// A pairing request as the window shows it.
struct PairingRequest {
    std::string id;
    std::string origin;    // the Origin header as sent; empty when none was
    std::string program;   // the calling program's file name; empty when it could not be found
    std::int64_t pid = 0;  // its process id; 0 when not found
    base::UtcDateTime requested_at;
};
// {"requestId","origin","program","pid","requestedAt"}, "pid" null when not found.
std::string pairing_request_json(const PairingRequest& r);

// What the route's wait needs of one request: its signal, notified once the request is
// decided, and the end of the window it arrived in (on the state's clock).
struct PairingTicket {
    PairingRequest request;
    std::shared_ptr<browser::WakeSignal> decided;
    std::chrono::steady_clock::time_point deadline;
};

struct PairingStatus {
    bool armed = false;
    std::int64_t seconds_left = 0;        // whole seconds, the fraction dropped; 0 when not armed
    std::vector<PairingRequest> waiting;  // undecided, oldest first
};

class PairingState {
public:
    static constexpr std::chrono::seconds kWindow{120};
    // Undecided requests one window holds; a caller past them is answered as a closed window.
    static constexpr std::size_t kMaxWaiting = 8;

    const base::Clock* clock = &base::system_clock();  // its monotonic time; tests move it by hand

    // Opens the window for `scope`, a full window from now; requests of an earlier window are refused.
    void open(vault::ClientScope scope);
    // Closes the window; its requests are refused.
    void cancel();
    // An ended window is emptied (its requests refused) when the status is asked.
    PairingStatus status();
    bool is_open();

    // A new request in the open window, under a new id; none when the window is closed, has
    // ended or is full.
    std::optional<PairingTicket> ask(PairingRequest request);
    // The user's answer. Accepting takes the window for this request and refuses the others;
    // an answer once the window has ended refuses. An unknown or decided id changes nothing.
    void answer(std::string_view id, bool accepted);
    bool decided(std::string_view id);
    // Removes the request once its caller stops waiting (its place is free at once): the scope
    // when it was accepted.
    std::optional<vault::ClientScope> take(std::string_view id);

private:
    struct Entry {
        PairingRequest request;
        std::shared_ptr<browser::WakeSignal> signal;
        bool decided = false;
        std::optional<vault::ClientScope> granted;
    };
    using Woken = std::vector<std::shared_ptr<browser::WakeSignal>>;
    std::chrono::steady_clock::time_point now() const { return clock->steady_now(); }
    // Under the lock. Refuses every undecided request; their signals go to `woken`.
    void refuse_all(Woken& woken);
    // Under the lock. An ended window is emptied.
    void expire(Woken& woken);
    static void wake(const Woken& woken);

    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    vault::ClientScope scope_{};  // Notes until a window is opened; kept when one is cancelled
    std::vector<Entry> entries_;
};

}  // namespace nuvrel::api
