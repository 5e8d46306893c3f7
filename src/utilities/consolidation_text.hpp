#pragma once
// Inside the utilities module only: how the consolidation's plan and its run both read a body.
#include <string>
#include <string_view>
#include <utility>

#include "base/secret.hpp"

namespace nuvrel::utilities::consolidation_detail {

inline constexpr std::string_view kConsolidateOpener = ":::secret[";

// Cuts after each LF; a CR before it goes; nothing follows a final LF.
template <class F>
void each_line(std::string_view text, F&& f) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t j = text.find('\n', i);
        std::string_view line = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (j != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        f(line);
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
}

// Plaintext that is wiped when it goes.
struct PlainText {
    std::string text;
    PlainText() = default;
    explicit PlainText(std::string t) : text(std::move(t)) {}
    PlainText(PlainText&& o) noexcept : text(std::move(o.text)) { o.wipe(); }
    PlainText& operator=(PlainText&& o) noexcept {
        if (this != &o) {
            wipe();
            text = std::move(o.text);
            o.wipe();
        }
        return *this;
    }
    PlainText(const PlainText&) = delete;
    PlainText& operator=(const PlainText&) = delete;
    ~PlainText() { wipe(); }
    void wipe() noexcept {
        base::secure_zero(text.data(), text.capacity());
        text.clear();
    }
};

}  // namespace nuvrel::utilities::consolidation_detail
