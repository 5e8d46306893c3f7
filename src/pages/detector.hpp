#pragma once
// Finds lines of ordinary page text that look like pasted credentials. Text inside secret
// blocks is not looked at; text in code fences is.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::pages {

struct PlaintextFinding {
    std::string kind;  // a known credential shape, or "credential-assignment"
    std::size_t line;  // 1-based, every line of the text counted
    bool operator==(const PlaintextFinding&) const = default;
};

// At most one finding per line, in line order. Never fails, never changes the text.
std::vector<PlaintextFinding> scan_plaintext_secrets(std::string_view text);

// [{"kind":...,"line":...},...]
std::string plaintext_findings_to_json(std::span<const PlaintextFinding> findings);

}  // namespace nuvrel::pages
