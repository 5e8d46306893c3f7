#pragma once
// The result of every generator: the value, its entropy and the strength rating of that entropy.
#include <string>

#include "base/secret.hpp"
#include "generator/strength.hpp"

namespace nuvrel::generator {

struct GeneratedValue {
    base::SecretString value;
    double entropy_bits = 0;
    StrengthReport strength;
};

GeneratedValue make_generated(base::SecretString value, double entropy_bits);

// Compact JSON: value, entropy_bits, strength.
std::string to_json_text(const GeneratedValue& g);

}  // namespace nuvrel::generator
