#pragma once
// The sync stand-in for one test, with an account, and credentials of devices on it.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/base64.hpp"
#include "crypto/device_key.hpp"
#include "hosted/device_api.hpp"
#include "support/standin.hpp"

namespace nuvrel::hosted_test {

using Json = nlohmann::json;

inline constexpr const char* kToken = "acct_test_token";

inline std::string standin_script() {
    return std::string(NUVREL_SOURCE_DIR) + "/tests/standins/sync_service.py";
}

struct Device {
    vault::DeviceCredentials credentials;
    std::optional<std::string> public_key;  // base64
};

// A device of the test account; with_key: an Ed25519 key the service knows.
inline Device make_device(std::string id, bool with_key, std::string token = kToken) {
    auto data = std::make_shared<vault::DeviceCredentialsData>();
    data->account_token = base::SecretString(token);
    data->device_id = std::move(id);
    Device d;
    if (with_key) {
        auto doc = crypto::generate_device_key();
        auto pub = crypto::device_public_key(*doc);
        d.public_key = base::base64_encode(*pub);
        data->device_key = std::move(*doc);
    }
    d.credentials = data;
    return d;
}

class Service {
public:
    Service() { s.post("/__control/accounts", Json{{"token", kToken}, {"email", "me@example.com"}}.dump()); }

    testing::StandIn s{standin_script()};

    // Registers the device with the service (its key, when it has one) and gives its client.
    hosted::DeviceApiClient client(const Device& d, const std::string& suffix = "") {
        Json body{{"token", std::string(d.credentials->account_token.view())},
                  {"device_id", d.credentials->device_id},
                  {"name", "test device"},
                  {"platform", "linux"}};
        if (d.public_key) body["signing_key"] = *d.public_key;
        s.post("/__control/devices", body.dump());
        return hosted::sync_http_client(s.url() + suffix, d.credentials);
    }
    // The next replies, in order.
    void replies(const Json& list) { s.post("/__control/replies", list.dump()); }
    Json requests() { return Json::parse(s.get("/__control/requests")); }
    Json last() {
        auto r = requests();
        return r.empty() ? Json() : r.back();
    }
};

// A recorded request's header, none when absent.
inline std::optional<std::string> header_of(const Json& request, std::string_view name) {
    for (const auto& h : request["headers"])
        if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    return std::nullopt;
}

inline std::string body_of(const Json& request) {
    auto bytes = base::base64_decode(request["body"].get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<not base64>");
}

}  // namespace nuvrel::hosted_test
