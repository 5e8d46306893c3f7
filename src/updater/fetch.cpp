/*
 * Runs one GET through `outward::send` under the updater's limits and turns each kind of transport
 * failure into a message for the user. An HTTP error status is not a failure here: it comes back
 * in `FetchResult`, so callers must look at `status` before they use the body.
 */
#include "updater/fetch.hpp"

#include <fmt/format.h>

#include "outward/http.hpp"

namespace nuvrel::updater {

// No total time-out: a package may take long on a slow line; the connect time-out bounds a dead one.
std::expected<FetchResult, std::string> https_get(const std::string& url, const FetchOptions& options) {
    outward::HttpOptions o;
    o.total_timeout = std::chrono::milliseconds(0);
    o.connect_timeout = std::chrono::seconds(options.connect_timeout_seconds);
    // The caller's cap is also the number the TooLarge message quotes, so the two must stay the
    // same value.
    o.max_reply_bytes = options.max_bytes;
    o.addresses = outward::AddressRule::HttpsOnly;
    o.max_redirects = 5;
    o.ca_file = options.ca_file;
    o.user_agent = "Nuvrel/" NUVREL_VERSION;
    o.environment_proxy = true;
    auto got = outward::send({"GET", url, {}, {}}, o);
    if (!got) {
        switch (got.error().kind) {
            case outward::HttpFailure::Kind::Refused:
                return std::unexpected(fmt::format("refusing a download that is not https: {}", url));
            case outward::HttpFailure::Kind::Setup:
                return std::unexpected(std::string("cannot start a download"));
            case outward::HttpFailure::Kind::TooLarge:
                return std::unexpected(fmt::format("download of {} exceeds {} bytes", url, options.max_bytes));
            default:
                return std::unexpected(fmt::format("download of {} failed: {}", url, got.error().text));
        }
    }
    return FetchResult{got->status, std::move(got->body)};
}

}  // namespace nuvrel::updater
