/*
 * Builds the result record shared by the generators and turns it into JSON text. The strength is
 * rated from the same entropy that is stored, and ordered objects keep the fields in the order
 * they are added.
 */
#include "generator/json_out.hpp"

#include <cmath>

#include "base/json_text.hpp"
#include "base/secret.hpp"
#include "generator/generated_value.hpp"

namespace nuvrel::generator {
namespace detail {

nlohmann::ordered_json to_json(const StrengthReport& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // JSON has no infinity or NaN, so such an entropy is written as null.
    j["entropy_bits"] = std::isfinite(r.entropy_bits) ? nlohmann::ordered_json(r.entropy_bits) : nullptr;
    j["crack_time_display"] = r.crack_time_display;
    j["score"] = r.score;
    j["label"] = r.label;
    j["suggestions"] = r.suggestions;
    return j;
}

}  // namespace detail

GeneratedValue make_generated(base::SecretString value, double entropy_bits) {
    GeneratedValue g;
    g.value = std::move(value);
    g.entropy_bits = entropy_bits;
    g.strength = rate_entropy(entropy_bits);
    return g;
}

std::string to_json_text(const GeneratedValue& g) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["value"] = std::string(g.value.view());
    j["entropy_bits"] = std::isfinite(g.entropy_bits) ? nlohmann::ordered_json(g.entropy_bits) : nullptr;
    j["strength"] = detail::to_json(g.strength);
    std::string text = base::json::compact(j);
    auto& held = j["value"].get_ref<std::string&>();
    // Zeroes the JSON object's copy after the text is made; the returned text still holds the
    // value, and the caller has to take care of it.
    base::secure_zero(held.data(), held.size());
    return text;
}

}  // namespace nuvrel::generator
