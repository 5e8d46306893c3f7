#pragma once
// A route's reply as the server gives it: one that waits (a page write waiting for its index
// commit) is waited for, as the server's connection would, and then asked for its reply.
#include <chrono>

#include "api/http.hpp"
#include "api/signal_wait.hpp"
#include "support/wait.hpp"

namespace nuvrel::testing {

inline api::Response settled_reply(api::Response r) {
    if (!r.wait) return r;
    auto wait = r.wait;
    const bool found = wait_until([&] { return wait->look(); }, std::chrono::seconds{60});
    return wait->finish(found);
}

}  // namespace nuvrel::testing
