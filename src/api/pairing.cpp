/*
 * Runs a time-limited window in which programs ask to be paired and the user answers. ask queues
 * an entry and hands out a ticket with its wake signal; answer, cancel, a new open or expiry
 * decides entries, and take collects the result and removes the entry. The mutex guards the
 * entries, deadline and scope. Signals are gathered under the lock and fired after it is released,
 * so a woken waiter can call back in without finding it held.
 */
#include "api/pairing.hpp"

#include <algorithm>

#include "base/json_text.hpp"
#include "base/random.hpp"
#include "vault/clients.hpp"

namespace nuvrel::api {

std::string pairing_request_json(const PairingRequest& r) {
    std::string text = R"({"requestId":)";
    base::json::append_json_string(text, r.id);
    text += R"(,"origin":)";
    base::json::append_json_string(text, r.origin);
    text += R"(,"program":)";
    base::json::append_json_string(text, r.program);
    text += R"(,"pid":)";
    text += r.pid > 0 ? std::to_string(r.pid) : "null";
    text += R"(,"requestedAt":)";
    base::json::append_json_string(text, r.requested_at.to_rfc3339());
    text += '}';
    return text;
}

// The caller holds the mutex and wakes the collected signals later. Decided entries are skipped,
// so an earlier grant is untouched. Entries stay listed until take removes them.
void PairingState::refuse_all(Woken& woken) {
    for (auto& e : entries_)
        if (!e.decided) {
            e.decided = true;
            woken.push_back(e.signal);
        }
}

// Expiry has no timer here: it happens when status, ask or answer calls this under the lock. A
// deadline equal to the current time has already passed.
void PairingState::expire(Woken& woken) {
    if (deadline_ && *deadline_ <= now()) {
        deadline_.reset();
        refuse_all(woken);
    }
}

void PairingState::wake(const Woken& woken) {
    for (const auto& s : woken) s->notify();
}

void PairingState::open(vault::ClientScope scope) {
    Woken woken;
    {
        std::lock_guard lk(mutex_);
        // Opening again refuses requests still waiting from the previous window, so none of them
        // can be granted the new scope.
        refuse_all(woken);
        deadline_ = now() + kWindow;
        scope_ = scope;
    }
    wake(woken);
}

void PairingState::cancel() {
    Woken woken;
    {
        std::lock_guard lk(mutex_);
        deadline_.reset();
        refuse_all(woken);
    }
    wake(woken);
}

PairingStatus PairingState::status() {
    PairingStatus out;
    Woken woken;
    {
        std::lock_guard lk(mutex_);
        expire(woken);
        if (deadline_) {
            out.armed = true;
            // Whole seconds, rounded down: with 0.4 seconds left the window is still armed but
            // shows 0.
            out.seconds_left = std::chrono::duration_cast<std::chrono::seconds>(*deadline_ - now()).count();
        }
        for (const auto& e : entries_)
            if (!e.decided) out.waiting.push_back(e.request);
    }
    wake(woken);
    return out;
}

bool PairingState::is_open() {
    return status().armed;
}

std::optional<PairingTicket> PairingState::ask(PairingRequest request) {
    Woken woken;
    std::optional<PairingTicket> ticket;
    {
        std::lock_guard lk(mutex_);
        expire(woken);
        // Only undecided entries count against the limit; decided ones that wait for take use up
        // no place.
        const auto waiting = std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.decided; });
        auto id = base::random_uuid_v4();
        // No ticket is given when the window is closed, the waiting list is full or no random id
        // could be made.
        if (deadline_ && static_cast<std::size_t>(waiting) < kMaxWaiting && id) {
            request.id = std::move(*id);
            Entry e{std::move(request), std::make_shared<browser::WakeSignal>()};
            // The ticket must be filled before the entry is moved into the list. It carries the
            // entry's own signal, so a decision reaches the ticket's holder.
            ticket = PairingTicket{e.request, e.signal, *deadline_};
            entries_.push_back(std::move(e));
        }
    }
    wake(woken);
    return ticket;
}

void PairingState::answer(std::string_view id, bool accepted) {
    Woken woken;
    {
        std::lock_guard lk(mutex_);
        expire(woken);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [id](const Entry& e) { return e.request.id == id && !e.decided; });
        if (it != entries_.end()) {
            if (accepted && deadline_) {
                // The window yields this one client: it closes, and the others are refused.
                it->granted = scope_;
                deadline_.reset();
                // This entry is still undecided here, so refuse_all also marks it decided and
                // wakes it. Its scope, set above, is what sets it apart from the refused ones.
                refuse_all(woken);
            } else {
                it->decided = true;
                woken.push_back(it->signal);
            }
        }
    }
    wake(woken);
}

bool PairingState::decided(std::string_view id) {
    std::lock_guard lk(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.request.id == id; });
    // An unknown id counts as decided, so nobody goes on waiting for an entry already taken.
    return it == entries_.end() || it->decided;
}

// Works once per id, and empty means refused or unknown. An entry still undecided is removed as
// well, so call it after the decision, or to give up waiting.
std::optional<vault::ClientScope> PairingState::take(std::string_view id) {
    std::lock_guard lk(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.request.id == id; });
    if (it == entries_.end()) return std::nullopt;
    auto granted = it->granted;
    entries_.erase(it);
    return granted;
}

}  // namespace nuvrel::api
