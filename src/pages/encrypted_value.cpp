#include "pages/encrypted_value.hpp"

#include "pages/secret_lines.hpp"

namespace nuvrel::pages {

bool is_encrypted_value(std::string_view text) {
    const std::string_view t = trim_ws(text);
    return t.size() >= 7 && t.starts_with("enc:v1:") && !contains_white_space(t);
}

}  // namespace nuvrel::pages
