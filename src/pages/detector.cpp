#include "pages/detector.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "base/utf8.hpp"
#include "pages/secret_lines.hpp"
#include "pages/secret_walk.hpp"

namespace nuvrel::pages {

namespace {

struct CodeDeleter {
    void operator()(pcre2_code* c) const noexcept { pcre2_code_free(c); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* m) const noexcept { pcre2_match_data_free(m); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

struct NamedPattern {
    std::string_view name;
    Code code;
};

struct SecretGuardPatterns {
    std::vector<NamedPattern> known;
    Code assignment;  // group 1 is the assigned value
};

// Tried in this order: the first that matches names the finding.
constexpr std::pair<std::string_view, std::string_view> kKnownShapes[] = {
    {"private-key-pem", R"(-----BEGIN (?:(?:RSA|EC|DSA|OPENSSH|PGP|ENCRYPTED) )?PRIVATE KEY(?: BLOCK)?-----)"},
    {"aws-access-key", R"(\bAKIA[0-9A-Z]{16}\b)"},
    {"github-token", R"(\bgh[pousr]_[A-Za-z0-9]{36,}\b)"},
    {"github-fine-grained-token", R"(\bgithub_pat_[A-Za-z0-9_]{22,}\b)"},
    {"stripe-key", R"(\b[sr]k_(?:live|test)_[A-Za-z0-9]{24,}\b)"},
    {"anthropic-key", R"(\bsk-ant-[A-Za-z0-9_\-]{32,}\b)"},
    {"openai-key", R"(\bsk-(?:proj-)?[A-Za-z0-9_\-]{32,}\b)"},
    {"slack-token", R"(\bxox[baprs]-[A-Za-z0-9\-]{10,}\b)"},
    {"google-api-key", R"(\bAIza[A-Za-z0-9_\-]{35}\b)"},
    {"jwt", R"(\beyJ[A-Za-z0-9_\-]{8,}\.eyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,}\b)"},
    {"nuvrel-api-token", R"(\bnvr[nsp]_[0-9a-f]{64}\b)"},
    {"connection-string-with-password", R"(\b[a-z][a-z0-9+.\-]*://[^\s/:@]+:[^\s/@]+@)"},
};

constexpr std::string_view kAssignment =
    R"(\b(?:password|passwd|pwd|secret|token|api[_\-]?key|access[_\-]?key|private[_\-]?key|client[_\-]?secret|auth[_\-]?key)\b)"
    R"(\s*[:=]\s*["']?([^\s"']+))";

Code compile_one(std::string_view pattern, std::uint32_t extra) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | extra, &err, &offset, nullptr);
    if (!code) {
        // Fixed texts: failing to compile one is a defect of the program.
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        std::fprintf(stderr, "secret guard pattern failed to compile at %zu: %s\n", static_cast<std::size_t>(offset),
                     reinterpret_cast<const char*>(msg));
        std::abort();
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
    return Code(code);
}

SecretGuardPatterns compile_secret_guard_patterns() {
    SecretGuardPatterns p;
    for (const auto& [name, pattern] : kKnownShapes) p.known.push_back({name, compile_one(pattern, 0)});
    p.assignment = compile_one(kAssignment, PCRE2_CASELESS);
    return p;
}

const SecretGuardPatterns& patterns() {
    static std::once_flag once;
    static std::optional<SecretGuardPatterns> compiled;
    std::call_once(once, [] { compiled.emplace(compile_secret_guard_patterns()); });
    return *compiled;
}

int match(const Code& code, std::string_view line, pcre2_match_data* md) {
    return pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, md, nullptr);
}

double shannon_entropy(std::string_view value) {
    std::unordered_map<char32_t, std::size_t> counts;
    std::size_t total = 0;
    // The value is a regex capture, which never takes in a malformed sequence.
    for (std::size_t i = 0; i < value.size();) {
        ++counts[base::utf8::next(value, i).value_or(base::utf8::kReplacement)];
        ++total;
    }
    double h = 0;
    for (const auto& [cp, n] : counts) {
        const double p = static_cast<double>(n) / static_cast<double>(total);
        h -= p * std::log2(p);
    }
    return h;
}

bool only_chars_of(std::string_view s, std::string_view allowed) {
    return s.find_first_not_of(allowed) == std::string_view::npos;
}

// Placeholders, templates, masks, constant names and secret references are not secrets.
bool looks_like_real_secret(std::string_view value) {
    if (base::utf8::char_count(value) < 16) return false;
    if (base::utf8::trim(value).empty()) return false;
    if (value.starts_with('<') && value.ends_with('>')) return false;
    if (value.starts_with("${") || value.starts_with("{{")) return false;
    if (only_chars_of(value, "*.Xx")) return false;
    if (value.find('_') != std::string_view::npos && only_chars_of(value, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"))
        return false;
    // References resolved by this program or by another password manager.
    if (value.starts_with("nuvrel://") || value.starts_with("op://")) return false;
    return shannon_entropy(value) >= 3.5;
}

std::optional<std::string_view> scan_line(const SecretGuardPatterns& p, std::string_view line, pcre2_match_data* md) {
    for (const NamedPattern& known : p.known) {
        if (match(known.code, line, md) > 0) return known.name;
    }
    if (match(p.assignment, line, md) < 2) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const std::string_view value = line.substr(ov[2], ov[3] - ov[2]);
    if (!looks_like_real_secret(value)) return std::nullopt;
    return std::string_view("credential-assignment");
}

}  // namespace

std::vector<PlaintextFinding> scan_plaintext_secrets(std::string_view text) {
    std::vector<PlaintextFinding> findings;
    const auto lines = walk_body(text);
    if (lines.empty()) return findings;

    // Lines of closed blocks are stored encrypted; everything else stays readable on disk.
    std::vector<bool> in_block(lines.size(), false);
    for (const BlockExtent& b : outer_blocks(lines)) {
        if (b.close == kNoClose) break;
        for (std::size_t i = b.open; i <= b.close; ++i) in_block[i] = true;
    }

    const SecretGuardPatterns& p = patterns();
    MatchData md(pcre2_match_data_create(4, nullptr));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (in_block[i] || lines[i].delimiter) continue;
        if (auto kind = scan_line(p, lines[i].text, md.get())) findings.push_back({std::string(*kind), i + 1});
    }
    return findings;
}

std::string plaintext_findings_to_json(std::span<const PlaintextFinding> findings) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& f : findings) arr.push_back({{"kind", f.kind}, {"line", f.line}});
    return arr.dump();
}

}  // namespace nuvrel::pages
