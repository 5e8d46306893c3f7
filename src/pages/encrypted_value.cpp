#include "pages/encrypted_value.hpp"

#include "base/utf8.hpp"

namespace nuvrel::pages {

namespace {

bool contains_white_space(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();)
        if (auto c = base::utf8::next(s, i); c && base::utf8::is_white_space(*c)) return true;
    return false;
}

}  // namespace

bool is_encrypted_value(std::string_view text) {
    const std::string_view t = base::utf8::trim(text);
    return t.size() >= 7 && t.starts_with("enc:v1:") && !contains_white_space(t);
}

}  // namespace nuvrel::pages
