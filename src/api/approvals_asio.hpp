#pragma once
// The parking forms of the approval request, for code that runs on the shared runtime (the
// local API server, the SSH agent). Asio stays in the .cpp files that include this.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>

#include "api/approvals.hpp"
#include "api/host.hpp"

namespace nuvrel::api {

// Shows the question through the host and waits on a timer of `ex` for the answer, at most the
// manager's wait limit. `done` runs exactly once: true to go on; false for a refusal, a
// time-out, the key lock, a full table or a host that cannot ask. Does not look at the session
// approvals or grants (see `approved_without_asking`).
void ask_secret_approval(ApiHost& host, boost::asio::any_io_executor ex, ApprovalQuestion q,
                         std::function<void(bool)> done);

// The same as a coroutine.
boost::asio::awaitable<bool> ask_user_approval(ApiHost& host, ApprovalQuestion q);

// The whole rule: session approval or a grant answers at once, otherwise the user is asked.
boost::asio::awaitable<bool> request_secret_approval(ApiHost& host, ApprovalQuestion q);

}  // namespace nuvrel::api
