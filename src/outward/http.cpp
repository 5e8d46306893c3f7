/*
 * Sends one HTTP request through libcurl and returns the status and body, or a failure whose kind
 * says what went wrong. send first makes sure the library is open, then judges the address, the
 * method and the headers, and contacts the server after these have passed. During the transfer
 * curl hands the reply to on_data, which counts the bytes against the limit in the Sink and stores
 * or forwards them. send reads the flags left there to tell a reply it cut off from a network
 * error.
 */
#include "outward/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/utf8.hpp"
#include "nuvrel_test_build.hpp"
#include "outward/curl_library.hpp"

#ifndef NUVREL_APP_HOST
#define NUVREL_APP_HOST ""
#endif

namespace nuvrel::outward {
namespace {

// Only made once the library is open.
struct UrlHandle {
    // Declared before h, which is initialised through it. h is null when curl has no memory, so
    // users of the handle test it first.
    const CurlLibrary& lib = curl_library();
    CURLU* h = lib.url();
    ~UrlHandle() { lib.url_cleanup(h); }
    std::optional<std::string> part(CURLUPart which) const {
        char* p = nullptr;
        if (lib.url_get(h, which, &p, 0) != CURLUE_OK || !p) return std::nullopt;
        std::string s(p);
        lib.free(p);
        return s;
    }
};

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Parses with curl's own parser, so the address judged is the one curl connects to.
bool parsed_allowed(const UrlHandle& u) {
    auto scheme = u.part(CURLUPART_SCHEME);
    if (!scheme) return false;
    if (ascii_iequal(*scheme, "https")) return true;
    if (!ascii_iequal(*scheme, "http")) return false;
    auto host = u.part(CURLUPART_HOST);
    if (!host) return false;
    // curl gives an IPv6 host in its brackets. The match is on the whole host, so a longer name
    // that begins with "localhost" is refused.
    return *host == "127.0.0.1" || *host == "[::1]" || ascii_iequal(*host, "localhost");
}

bool token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// curl sends a header line as given: a line break inside a value would start a header of the
// caller's input's choosing.
bool header_sendable(const Header& h) {
    if (h.name.empty()) return false;
    for (char c : h.name)
        if (!token_char(c)) return false;
    // curl takes the line as a C string, so a zero byte would cut the value short without an
    // error.
    for (char c : h.value.view())
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// The header list wipes its copies of the values before curl frees them.
struct HeaderList {
    const CurlLibrary& lib = curl_library();
    curl_slist* list = nullptr;
    ~HeaderList() {
        for (curl_slist* p = list; p; p = p->next) base::secure_zero(p->data, std::char_traits<char>::length(p->data));
        lib.slist_free_all(list);
    }
    bool add(std::string_view line) {
        base::SecretString copy(line);  // data() is terminated, as curl wants
        // curl copies the text, so copy need not outlive this call. On failure it returns null and
        // leaves the old list as it was, which the destructor still frees.
        curl_slist* next = lib.slist_append(list, copy.data());
        if (!next) return false;
        list = next;
        return true;
    }
};

struct Sink {
    std::vector<std::uint8_t>* body;
    const BodySink* forward;  // set: the body goes there instead
    std::uint64_t max;
    std::uint64_t received = 0;
    bool too_large = false;
    bool refused = false;
};

// curl calls this for each piece of the reply and stops the transfer when the result differs from
// the length passed in. With max 10 and 8 bytes received, a piece of 3 makes 11 and is refused
// whole; a piece of 2 still fits.
std::size_t on_data(char* p, std::size_t size, std::size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    const std::size_t len = size * n;
    if (s->received + len > s->max) {
        s->too_large = true;
        return 0;  // ends the transfer
    }
    s->received += len;
    if (s->forward) {
        if (!(*s->forward)(std::span(reinterpret_cast<const std::uint8_t*>(p), len))) {
            s->refused = true;
            return 0;
        }
        return len;
    }
    s->body->insert(s->body->end(), p, p + len);
    return len;
}

HttpFailure failure(HttpFailure::Kind k, std::string text) {
    return HttpFailure{k, std::move(text)};
}

}  // namespace

bool address_allowed(std::string_view url) {
    // Comes before the handle is made, as its construction calls through a pointer that may be
    // null when the library did not open.
    if (!curl_library().problem.empty()) return false;
    UrlHandle u;
    if (!u.h) return false;
    const std::string text(url);
    if (u.lib.url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
    return parsed_allowed(u);
}

namespace {
// The window always names the maker's host; a test build sends those calls to the stand-in that
// NUVREL_TEST_SERVICE_ORIGIN names, so the screens can be tried against it.
std::string routed_url(const std::string& url) {
#ifdef NUVREL_TEST_BUILD
    const char* to = std::getenv("NUVREL_TEST_SERVICE_ORIGIN");
    constexpr std::string_view from = NUVREL_APP_HOST;
    // The prefix has to stop at the end of the address or at a slash; otherwise a longer host name
    // that starts the same would be rerouted too.
    if (to && *to && !from.empty() && url.starts_with(from) && (url.size() == from.size() || url[from.size()] == '/'))
        return to + url.substr(from.size());
#endif
    return url;
}
}  // namespace

std::expected<HttpReply, HttpFailure> send(const HttpRequest& request, const HttpOptions& options) {
    using K = HttpFailure::Kind;
    const CurlLibrary& lib = curl_library();
    if (!lib.problem.empty())
        return std::unexpected(failure(K::Setup, "the HTTP library cannot be used: " + lib.problem));
    // Under the other rules curl reads the address itself, as those callers always had it read.
    const bool own_rule = options.addresses == AddressRule::HttpsOrThisMachine;
    UrlHandle url;
    if (own_rule) {
        if (!url.h) return std::unexpected(failure(K::Setup, "out of memory"));
        const std::string target = routed_url(request.url);
        // The handle judged here is the one given to the transfer below, so the address is not
        // parsed a second time.
        if (lib.url_set(url.h, CURLUPART_URL, target.c_str(), 0) != CURLUE_OK || !parsed_allowed(url))
            return std::unexpected(failure(K::Refused, "the server address must use https"));
    } else if (options.addresses == AddressRule::HttpsOnly && !request.url.starts_with("https://")) {
        return std::unexpected(failure(K::Refused, "the server address must use https"));
    }

    if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(), token_char))
        return std::unexpected(failure(K::BadRequest, "not a request method: " + request.method));
    HeaderList headers;
    bool content_type = false;
    for (const auto& h : request.headers) {
        if (!header_sendable(h)) return std::unexpected(failure(K::BadRequest, "a header cannot be sent: " + h.name));
        if (ascii_iequal(h.name, "Content-Type")) content_type = true;
        base::SecretString line(h.name);
        // "Name;" is how curl is told to send a header with an empty value.
        if (h.value.empty()) {
            line.append(";");
        } else {
            line.append(": ");
            line.append(h.value.view());
        }
        if (!headers.add(line.view())) return std::unexpected(failure(K::Setup, "out of memory"));
    }
    // curl's own additions: a form type for bodies, and a wait for "100 Continue" on large ones.
    if (!content_type && !headers.add("Content-Type:")) return std::unexpected(failure(K::Setup, "out of memory"));
    // A name with a colon and nothing after it takes curl's own header of that name out of the
    // request.
    if (!options.expect_continue && !headers.add("Expect:")) return std::unexpected(failure(K::Setup, "out of memory"));

    // Declared after the URL handle and the header list, so it is destroyed before them; curl
    // keeps pointers to both instead of copies.
    std::unique_ptr<CURL, decltype(lib.easy_cleanup)> curl(lib.easy_init(), lib.easy_cleanup);
    if (!curl) return std::unexpected(failure(K::Setup, "out of memory"));
    CURL* c = curl.get();
    HttpReply reply;
    Sink sink{&reply.body, options.body_sink ? &options.body_sink : nullptr, options.max_reply_bytes};
    char error[CURL_ERROR_SIZE] = {0};
    if (own_rule)
        lib.easy_setopt(c, CURLOPT_CURLU, url.h);
    else
        lib.easy_setopt(c, CURLOPT_URL, request.url.c_str());
    const bool https_only = options.addresses == AddressRule::HttpsOnly;
    lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, https_only ? "https" : "http,https");
    if (options.max_redirects > 0) {
        // Redirects are followed to https alone, even when the first address was http.
        lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        lib.easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
    } else {
        lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (!options.environment_proxy) lib.easy_setopt(c, CURLOPT_PROXY, "");
    lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) lib.easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    // Keeps curl from using signals for its timeouts, which do not suit a process with several
    // threads.
    lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    // Counted in seconds, hence the 1000: 5 becomes 5000. Zero leaves curl's own default in place.
    if (options.connect_timeout.count() > 0)
        lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count() * 1000));
    if (!options.user_agent.empty()) lib.easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    // Stops early when the server announces too long a reply; on_data covers one that comes
    // without a length.
    lib.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_reply_bytes));
    lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    lib.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error);

    const bool has_body = !request.body.empty();
    if (request.method == "GET" && !has_body) {
        lib.easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST" || has_body) {
        static const char kEmpty[] = "";
        // The size is given because a body may hold zero bytes. curl does not copy the data, so
        // request.body must stay in place until the transfer ends. An empty body passes kEmpty, as
        // a null pointer would make curl ask its read callback for the data.
        lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        lib.easy_setopt(c, CURLOPT_POSTFIELDS, has_body ? reinterpret_cast<const char*>(request.body.data()) : kEmpty);
        if (request.method != "POST") lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
        lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode rc = lib.easy_perform(c);
    // The flags come before the general check of rc: when on_data ends the transfer, curl reports
    // a write error, which would otherwise pass for a transport failure.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(failure(K::TooLarge, "reply too large"));
    if (sink.refused) return std::unexpected(failure(K::SinkFailed, "the reply could not be stored"));
    if (rc != CURLE_OK)
        return std::unexpected(failure(K::Transport, base::utf8::lossy(error[0] ? error : lib.easy_strerror(rc))));
    // A reply with an error status such as 404 still counts as a reply here; judging the status is
    // left to the caller.
    lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

}  // namespace nuvrel::outward
