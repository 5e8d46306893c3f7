#pragma once
// Inside the utilities module only: how the consolidation's plan and its run both read a body.
#include <string>
#include <string_view>
#include <utility>

#include "base/secret.hpp"
#include "utilities/body_lines.hpp"

namespace nuvrel::utilities::consolidation_detail {

inline constexpr std::string_view kConsolidateOpener = ":::secret[";

using body_lines::each_line;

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
