#pragma once
// The shared runtime's Asio objects, for the modules that serve sockets on it. Only their .cpp
// files include this; public headers stay free of Asio.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <span>

#include "base/runtime.hpp"

namespace nuvrel::base {

struct AsioParts {
    boost::asio::io_context& loop;
    boost::asio::thread_pool& blocking;
};

// Null for a runtime not made by make_runtime.
std::optional<AsioParts> asio_parts(Runtime& runtime);

// Event loops of one thread each, as many as the runtime's loop threads (at least one), made on
// the first call: a server that keeps each connection on one of them takes no lock of a shared
// loop, and a connection's memory is freed on the thread that took it. They run until the
// runtime's shutdown, after the shared loop has drained. Empty for a runtime not made by
// make_runtime.
std::span<boost::asio::io_context* const> socket_loops(Runtime& runtime);

// Runs the event loop on the calling thread until `stop_loop`; for a runtime made with
// `caller_runs_loop`.
void run_loop_here(Runtime& runtime);
void stop_loop(Runtime& runtime);

}  // namespace nuvrel::base
