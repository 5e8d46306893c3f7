#include "api_client/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "base/expected.hpp"
#include "base/http_status.hpp"
#include "base/json.hpp"
#include "base/json_nlohmann.hpp"
#include "outward/curl_library.hpp"
#include "platform/loopback_owner.hpp"
#include "vault/clients.hpp"

namespace nuvrel::api_client {
namespace {

struct Exchange {
    std::string body;
    bool foreign = false;
    // The socket opened during this exchange, if one was: its connection has not been checked yet.
    std::optional<int> fresh_socket;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    auto& body = static_cast<Exchange*>(user)->body;
    // A reply past 64 MiB is no answer of ours; returning short aborts the transfer.
    if (body.size() + size * n > (std::size_t{64} << 20)) return 0;
    body.append(data, size * n);
    return size * n;
}

// A kept connection must not outlive the command line into a program it starts.
int mark_new_socket(void* user, curl_socket_t fd, curlsocktype) {
    auto* ex = static_cast<Exchange*>(user);
    ex->fresh_socket = fd;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return CURL_SOCKOPT_ERROR;
    return CURL_SOCKOPT_OK;
}

// The socket of this exchange is the connection curl reports: from our client_port to its server_port.
bool is_connection(int fd, int server_port, int client_port) {
    sockaddr_in mine{}, theirs{};
    socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0)
        return false;
    return mine.sin_family == AF_INET && theirs.sin_family == AF_INET && ntohs(mine.sin_port) == client_port &&
           ntohs(theirs.sin_port) == server_port;
}

// Runs once the connection stands (new or kept) and before a byte of the request goes out. Only
// checked connections are ever kept (any failed exchange drops them all), so a kept one is not
// looked up again. The kernel is asked about this one socket rather than listing every connection.
int check_peer(void* user, char*, char*, int server_port, int client_port) {
    auto* ex = static_cast<Exchange*>(user);
    if (!ex->fresh_socket) return CURL_PREREQFUNC_OK;
    if (is_connection(*ex->fresh_socket, server_port, client_port)) {
        auto owner = platform::connection_peer_owner(*ex->fresh_socket);
        if (owner && *owner == ::getuid()) return CURL_PREREQFUNC_OK;
    }
    // The far end may not be fully accepted yet (the kernel names no owner for it then); the
    // connection table has its listener's owner.
    auto owner =
        platform::loopback_peer_owner(static_cast<std::uint16_t>(server_port), static_cast<std::uint16_t>(client_port));
    if (owner && *owner == ::getuid()) return CURL_PREREQFUNC_OK;
    ex->foreign = true;
    return CURL_PREREQFUNC_ABORT;
}

// Only made once the library is open.
struct CurlDeleter {
    void operator()(CURL* c) const { outward::curl_library().easy_cleanup(c); }
    void operator()(curl_slist* l) const { outward::curl_library().slist_free_all(l); }
};

// One handle per thread, and with it its kept connections: a session (the MCP server, one command)
// reaches the API over one connection instead of one per call.
std::unique_ptr<CURL, CurlDeleter>& thread_handle() {
    thread_local std::unique_ptr<CURL, CurlDeleter> handle;
    return handle;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::expected<Reply, SendError> send(const Request& request) {
    const outward::CurlLibrary& lib = outward::curl_library();
    if (!lib.problem.empty())
        return std::unexpected(SendError{false, "Request failed: the HTTP library cannot be used: " + lib.problem});

    auto& curl = thread_handle();
    if (!curl) curl.reset(lib.easy_init());
    if (!curl) return std::unexpected(SendError{false, "Request failed: cannot create an HTTP client"});
    CURL* c = curl.get();
    Exchange ex;
    char errbuf[CURL_ERROR_SIZE] = {};
    const std::string url = fmt::format("http://127.0.0.1:{}{}", request.port, request.path);
    lib.easy_setopt(c, CURLOPT_URL, url.c_str());
    lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    lib.easy_setopt(c, CURLOPT_PROXY, "");
    lib.easy_setopt(c, CURLOPT_NOPROXY, "*");
    lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    lib.easy_setopt(c, CURLOPT_TIMEOUT, request.timeout_seconds);
    lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    lib.easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    lib.easy_setopt(c, CURLOPT_PREREQFUNCTION, check_peer);
    lib.easy_setopt(c, CURLOPT_PREREQDATA, &ex);
    lib.easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, mark_new_socket);
    lib.easy_setopt(c, CURLOPT_SOCKOPTDATA, &ex);

    std::unique_ptr<curl_slist, CurlDeleter> headers;
    auto add = [&](const std::string& h) { headers.reset(lib.slist_append(headers.release(), h.c_str())); };
    std::string auth = fmt::format("Authorization: Bearer {}", request.token);
    add(auth);
    std::fill(auth.begin(), auth.end(), '\0');
    switch (request.method) {
        case Method::Get:
            break;
        case Method::Delete:
            lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        case Method::Post:
        case Method::Put:
            if (request.method == Method::Put) lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
            lib.easy_setopt(c, CURLOPT_POST, 1L);
            lib.easy_setopt(c, CURLOPT_POSTFIELDS, request.body ? request.body->c_str() : "");
            lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                            static_cast<curl_off_t>(request.body ? request.body->size() : 0));
            add("Content-Type: application/json");
            break;
    }
    if (request.if_match) add("If-Match: " + *request.if_match);
    // curl would otherwise wait for "100 Continue" on larger bodies.
    add("Expect:");
    lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode rc = lib.easy_perform(c);
    long status = 0;
    lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const std::string why = errbuf[0] ? std::string(errbuf) : std::string(lib.easy_strerror(rc));
    // Whatever went wrong, no connection of this exchange is kept; else the handle keeps its
    // connections and lets go of this call's buffers and callbacks.
    if (rc != CURLE_OK || ex.foreign)
        curl.reset();
    else
        lib.easy_reset(c);
    if (ex.foreign)
        return std::unexpected(SendError{
            true,
            fmt::format("Request failed: 127.0.0.1:{} is served by another user's program; the token was not sent",
                        request.port)});
    if (rc != CURLE_OK && status == 0) return std::unexpected(SendError{false, "Request failed: " + why});
    Reply reply{status, std::move(ex.body), {}};
    if (rc != CURLE_OK) reply.read_error = why;
    return reply;
}

std::string status_text(long status) {
    return fmt::format("{} {}", status, base::http_reason_phrase(status));
}

std::expected<nlohmann::ordered_json, std::string> api_error_message(const Reply& reply,
                                                                     std::optional<std::string_view> token) {
    if (reply.read_error) return std::unexpected("Reading the response failed: " + *reply.read_error);
    if (reply.status >= 200 && reply.status < 300) {
        auto doc = base::json::parse(reply.body);
        if (!doc) return std::unexpected("Parse failed: " + doc.error().to_string());
        return base::json::to_nlohmann(doc->root());
    }
    std::string message = "API error " + status_text(reply.status);
    if (const auto body = trim(reply.body); !body.empty()) message += fmt::format(": {}", body);
    if (reply.status == 401) {
        message += ". ";
        message += token ? fmt::format("Token {} is not one the vault open in Nuvrel knows", vault::token_hint(*token))
                         : std::string("The token this tool was given is not one the vault open in Nuvrel knows");
        message +=
            ". Run `nuvrel mcp doctor` to see which config file holds a stale token, or `nuvrel mcp install "
            "<client>` to issue a fresh shared one";
    }
    return std::unexpected(std::move(message));
}

std::expected<nlohmann::ordered_json, SendError> call(const Request& request,
                                                      std::optional<std::string_view> token_for_hint) {
    auto reply = send(request);
    NUVREL_CHECK(reply);
    if (request.method == Method::Delete && reply->status == 204) return nlohmann::ordered_json{{"deleted", true}};
    auto value = api_error_message(*reply, token_for_hint);
    if (!value) return std::unexpected(SendError{false, std::move(value.error())});
    return std::move(*value);
}

std::string url_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const unsigned char ch : text) {
        const bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                          ch == '-' || ch == '.' || ch == '_' || ch == '~';
        if (keep)
            out.push_back(static_cast<char>(ch));
        else
            out += fmt::format("%{:02X}", ch);
    }
    return out;
}

}  // namespace nuvrel::api_client
