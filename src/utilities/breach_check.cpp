/*
 * Looks up how often the credentials stored in a vault's pages occur in a breach list, asking a
 * range service by hash prefix. For each page with secret blocks, `run_breach_check` decrypts the
 * text, extracts the fields and calls `lookup_breach_count` once per distinct value. That call
 * sends only the first five hex digits of the value's SHA-1 and searches the reply for the other
 * 35 locally. The service address is shared by all callers behind a mutex and can be changed at
 * run time.
 */
#include "utilities/breach_check.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/expected.hpp"
#include "base/json_fields.hpp"
#include "base/json_text.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "outward/http.hpp"
#include "pages/listing.hpp"
#include "pages/secret.hpp"
#include "utilities/password_health.hpp"

#ifndef NUVREL_BREACH_RANGE_URL
#define NUVREL_BREACH_RANGE_URL ""
#endif

namespace nuvrel::utilities {
namespace breach_check_detail {
namespace {

constexpr std::string_view kBreachOpener = ":::secret[";
// 1 << 20 is 1048576 bytes, the 1 MiB that the TooLarge message in `lookup_breach_count` names;
// change both together.
constexpr std::uint64_t kBreachReplyCap = 1u << 20;

// The mutex and the value sit inside functions so that they are built on first use, whatever the
// order in which other static objects start.
std::mutex& base_mutex() {
    static std::mutex m;
    return m;
}
std::string& base_value() {
    static std::string v = NUVREL_BREACH_RANGE_URL;
    return v;
}

// 40 upper-case hex digits of the value's SHA-1, kept in wiped storage: it identifies the value.
base::SecretString digest_hex(std::string_view value) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    base::SecretString out;
    // Failure is signalled by an empty result, which `lookup_breach_count` recognises by its
    // length not being 40.
    if (EVP_Digest(value.data(), value.size(), md.data(), &len, EVP_sha1(), nullptr) != 1 || len != 20) return out;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < len; ++i) {
        // The high half of the byte comes first, so 0xAF becomes "AF".
        const char pair[2] = {kHex[md[i] >> 4], kHex[md[i] & 0xF]};
        out.append(std::string_view(pair, 2));
    }
    // The raw digest identifies the value just as the hex does, so it is wiped as well.
    base::secure_zero(md.data(), md.size());
    return out;
}

// Only a to z are folded, so the result does not depend on the locale; other bytes must be equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// An unsigned 64-bit decimal with an optional "+", with the usual integer parser's texts.
std::expected<std::uint64_t, std::string> parse_count(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    // `from_chars` does not accept a plus sign, so it is removed here: "+12" gives 12, while "+"
    // alone is an invalid digit.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    for (char c : digits)
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // All characters are digits by now, so this means a value above 18446744073709551615.
    if (ec == std::errc::result_out_of_range)
        return std::unexpected(std::string("number too large to fit in target type"));
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::unexpected(std::string("invalid digit found in string"));
    return n;
}

// The count of the first line whose suffix matches; 0 when none does.
pages::PageResult<std::uint64_t> count_in_reply(std::string_view body, std::string_view suffix) {
    std::size_t i = 0;
    while (i < body.size()) {
        const std::size_t j = body.find('\n', i);
        // Without a further newline the line runs to the end of the body, so a last line that
        // lacks one is still read.
        std::string_view line = body.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view head = base::utf8::trim(line.substr(0, colon));
            // 35 is the 40 digits of a SHA-1 less the five that were sent. Lines with no colon or
            // a head of another length are skipped.
            if (head.size() == 35 && ascii_iequal(head, suffix)) {
                auto n = parse_count(base::utf8::trim(line.substr(colon + 1)));
                // A bad count on the matching line is an error rather than 0, which would read as
                // not found. Counts on other lines are not looked at.
                if (!n) return std::unexpected(pages::PageError::crypto("HIBP count parse error: " + n.error()));
                return *n;
            }
        }
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    return std::uint64_t{0};
}

}  // namespace
}  // namespace breach_check_detail

// Returns a copy made under the lock, so a request under way keeps its address when another thread
// sets a new one.
std::string breach_range_base() {
    std::lock_guard lock(breach_check_detail::base_mutex());
    return breach_check_detail::base_value();
}

void set_breach_range_base(std::string base) {
    std::lock_guard lock(breach_check_detail::base_mutex());
    breach_check_detail::base_value() = std::move(base);
}

pages::PageResult<std::uint64_t> lookup_breach_count(std::string_view value) {
    namespace d = breach_check_detail;
    const base::SecretString hex = d::digest_hex(value);
    if (hex.size() != 40) return std::unexpected(pages::PageError::crypto("HIBP request failed: SHA-1 unavailable"));
    // This prefix is the only part of the digest that leaves the process. A digest that starts
    // "0A1B2C" sends "0A1B2", and the comparison starts from "C".
    const std::string prefix(hex.view().substr(0, 5));

    std::string base = breach_range_base();
    while (base.ends_with('/')) base.pop_back();
    outward::HttpRequest req;
    req.method = "GET";
    // Trailing slashes were removed above, so the path gets exactly one before "range".
    req.url = base + "/range/" + prefix;
    req.headers.push_back({"User-Agent", base::SecretString("Nuvrel-VaultUtility")});
    outward::HttpOptions opts;
    opts.total_timeout = std::chrono::seconds(30);
    opts.max_reply_bytes = d::kBreachReplyCap;
    auto reply = outward::send(req, opts);
    if (!reply) {
        if (reply.error().kind == outward::HttpFailure::Kind::TooLarge)
            return std::unexpected(pages::PageError::crypto("HIBP response read failed: reply larger than 1 MiB"));
        return std::unexpected(pages::PageError::crypto("HIBP request failed: " + reply.error().text));
    }
    // A refusal or a server fault carries no list: reading it as one would report the value clean.
    if (reply->status != 200)
        return std::unexpected(
            pages::PageError::crypto(fmt::format("HIBP request failed: HTTP status {}", reply->status)));
    const std::string_view body(reinterpret_cast<const char*>(reply->body.data()), reply->body.size());
    // The body is checked as a whole before it is split, so a damaged reply is an error and not a
    // count of 0.
    if (auto bad = base::utf8::utf8_error(body))
        return std::unexpected(pages::PageError::crypto("HIBP response read failed: " + *bad));
    return d::count_in_reply(body, hex.view().substr(5));
}

pages::PageResult<BreachCheckReport> run_breach_check(const std::filesystem::path& vault_dir,
                                                      std::span<const std::uint8_t> key) {
    // `total_checked` counts fields, not distinct values: three fields of which two hold the same
    // value make two requests but count as 3. A breached value that is used twice is listed twice,
    // once for each place.
    BreachCheckReport report;
    // Keys point into `values`, which keeps every plaintext in wiped storage until the run ends.
    std::vector<std::unique_ptr<base::SecretString>> values;
    std::unordered_map<std::string_view, std::uint64_t> cache;
    for (const pages::Page& page : pages::load_all_pages(vault_dir)) {
        // A cheap text search that spares pages without a secret block the decryption.
        if (page.content.find(breach_check_detail::kBreachOpener) == std::string::npos) continue;
        std::string plain = pages::decrypt_secret_blocks(page.content, key);
        auto fields = extract_credentials(plain);
        // The decrypted page is wiped as soon as its fields are taken out, before any request is
        // made.
        base::secure_zero(plain.data(), plain.size());
        for (auto& f : fields) {
            std::uint64_t count = 0;
            if (auto hit = cache.find(f.value.view()); hit != cache.end()) {
                count = hit->second;
            } else {
                auto n = lookup_breach_count(f.value.view());
                // A failed lookup ends the run with its error, so a partial report is not taken
                // for a full one.
                NUVREL_CHECK(n);
                count = *n;
                // The key must view the stored copy, because `f.value` is moved from here. Each
                // string has its own allocation, so its address holds when the vector grows, even
                // for short text kept inside the string object.
                values.push_back(std::make_unique<base::SecretString>(std::move(f.value)));
                cache.emplace(values.back()->view(), count);
            }
            ++report.total_checked;
            if (count > 0) report.entries.push_back({page.meta.title, page.path, f.label, count});
        }
    }
    report.total_breached = report.entries.size();
    return report;
}

std::string breach_report_json(const BreachCheckReport& report) {
    using J = nlohmann::ordered_json;
    J entries = base::json::objects_of<J>(report.entries, [](J& j, const auto& e) {
        j["page_title"] = e.page_title;
        j["page_path"] = e.page_path;
        j["label"] = e.label;
        j["breach_count"] = e.breach_count;
    });
    // `ordered_json` writes fields in the order they are added, so the order of these assignments
    // is the order in the output.
    J out = J::object();
    out["entries"] = std::move(entries);
    out["total_checked"] = report.total_checked;
    out["total_breached"] = report.total_breached;
    return base::json::compact(out);
}

}  // namespace nuvrel::utilities
