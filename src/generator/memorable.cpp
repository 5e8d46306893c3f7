/*
 * Builds passwords from syllables or capitalised words, and numeric PINs, drawing each random
 * choice through a RandomDraws. The readers turn JSON into options without judging the counts; the
 * compose functions clamp those into range and append piece by piece to a SecretString. The
 * overload without a RandomDraws makes its own and hands over to the other. Each result carries
 * its entropy in bits, worked out from the number of choices per draw, so the alphabets, the word
 * table and the formulas have to change together.
 */
#include "generator/memorable.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/expected.hpp"
#include "generator/draws.hpp"

namespace nuvrel::generator {
namespace {

// 18 consonants here and 5 vowels below make the 90 syllables that pronounceable() counts on.
constexpr std::string_view kConsonants = "bcdfghjklmnprstvwz";
constexpr std::string_view kVowels = "aeiou";
// Eight symbols, so the symbol in a joint is worth exactly 3 bits in pattern().
constexpr std::string_view kPatternSymbols = "!@#$%&*?";

// The order defines which word an index draws.
constexpr std::array<std::string_view, 195> kPatternWords = {
    "Alpha",  "Arrow",  "Atlas", "Amber",  "Angel",   "Blade",  "Blaze", "Bolt",  "Brave", "Brook", "Cedar",  "Chain",
    "Chess",  "Cloud",  "Cobra", "Comet",  "Coral",   "Crown",  "Cross", "Crest", "Dance", "Delta", "Depth",  "Dodge",
    "Draft",  "Drake",  "Dream", "Drift",  "Drum",    "Dusk",   "Eagle", "Earth", "Echo",  "Ember", "Epoch",  "Fable",
    "Falcon", "Flame",  "Flash", "Flint",  "Forge",   "Frost",  "Fury",  "Fuse",  "Fox",   "Ghost", "Glade",  "Gleam",
    "Globe",  "Grace",  "Grain", "Grant",  "Grail",   "Grove",  "Guard", "Haven", "Hawk",  "Heart", "Haze",   "Helm",
    "Helix",  "Hero",   "Hive",  "Hoard",  "Horizon", "Ivory",  "Iron",  "Isle",  "Iris",  "Jade",  "Jewel",  "Judge",
    "Jungle", "Karma",  "Kite",  "Knight", "Knot",    "Lake",   "Lance", "Lark",  "Latch", "Leaf",  "Light",  "Lion",
    "Lotus",  "Lunar",  "Lynx",  "Maple",  "March",   "Marsh",  "Mason", "Medal", "Mirth", "Moose", "Moth",   "Mount",
    "Muse",   "Myth",   "Nexus", "Noble",  "North",   "Nova",   "Oasis", "Ocean", "Omega", "Onyx",  "Opera",  "Orbit",
    "Otter",  "Oxide",  "Panda", "Parch",  "Pearl",   "Phase",  "Pilot", "Pixel", "Plank", "Plaza", "Plume",  "Point",
    "Prism",  "Probe",  "Pulse", "Quail",  "Quartz",  "Quest",  "Raven", "Razor", "Realm", "Ridge", "River",  "Robin",
    "Roost",  "Royal",  "Rune",  "Sage",   "Scale",   "Scout",  "Shade", "Shark", "Shell", "Shore", "Siege",  "Sigma",
    "Silver", "Slate",  "Solar", "Spark",  "Spear",   "Spire",  "Sport", "Stalk", "Star",  "Steam", "Steel",  "Stone",
    "Storm",  "Stout",  "Surge", "Swift",  "Sword",   "Thorn",  "Tide",  "Tiger", "Torch", "Tower", "Trail",  "Tryst",
    "Tulip",  "Tusk",   "Unity", "Umbra",  "Vault",   "Verse",  "Vigor", "Viper", "Vista", "Vivid", "Vortex", "Warden",
    "Watch",  "Weave",  "Whale", "Wheat",  "Wings",   "Winter", "Witch", "Wolf",  "Wren",  "Xenon", "Yacht",  "Yield",
    "Zenith", "Zephyr", "Zinc",
};

// One of `set`, drawn from a 32-bit value.
std::expected<char, std::string> one_of(RandomDraws& d, std::string_view set) {
    // The index is below the size of the set, so the set must hold at least one character.
    auto k = d.below_u32(set.size());
    NUVREL_CHECK(k);
    return set[*k];
}

std::expected<GeneratedValue, std::string> pronounceable(std::size_t s, RandomDraws& d) {
    base::SecretString value;
    for (std::size_t i = 0; i < s; ++i) {
        // With s = 4 the result has the shape babeki-lo. The test of i itself keeps a hyphen off
        // the front, because 0 % 3 is 0 too.
        if (i && i % 3 == 0) value.append("-");
        auto c = one_of(d, kConsonants);
        NUVREL_CHECK(c);
        auto v = one_of(d, kVowels);
        NUVREL_CHECK(v);
        const char syllable[2] = {*c, *v};
        value.append(std::string_view(syllable, 2));
    }
    // A syllable has 18 * 5 = 90 forms, about 6.49 bits, so four of them give about 25.97. Hyphens
    // add nothing, as their places are fixed.
    return make_generated(std::move(value), static_cast<double>(s) * std::log2(90.0));
}

std::expected<GeneratedValue, std::string> pattern(std::size_t w, RandomDraws& d) {
    base::SecretString value;
    for (std::size_t i = 0; i < w; ++i) {
        // Two digits and a symbol go between words, never before the first or after the last, as
        // in Amber47?River.
        if (i) {
            auto a = one_of(d, "0123456789");
            NUVREL_CHECK(a);
            auto b = one_of(d, "0123456789");
            NUVREL_CHECK(b);
            auto s = one_of(d, kPatternSymbols);
            NUVREL_CHECK(s);
            const char joint[3] = {*a, *b, *s};
            value.append(std::string_view(joint, 3));
        }
        auto k = d.below_u32(kPatternWords.size());
        NUVREL_CHECK(k);
        value.append(kPatternWords[*k]);
    }
    const double wd = static_cast<double>(w);
    // Each word is one of 195 and each of the w - 1 joints holds 10 * 10 * 8 choices. Two words
    // give 15.21 + 9.64, about 24.86 bits. The 195 is written out here and must follow the size of
    // kPatternWords.
    const double bits = wd * std::log2(195.0) + (wd - 1) * (2 * std::log2(10.0) + 3);
    return make_generated(std::move(value), bits);
}

}  // namespace

std::expected<MemorableOptions, base::json::JsonError> read_memorable_options(const base::json::Value& v) {
    // Fields the JSON leaves out keep the defaults set in the struct.
    MemorableOptions o;
    base::json::ObjectReader r(v, "struct MemorableOptions");
    r.optional("style", o.style,
               [](const base::json::Value& x) -> std::expected<MemorableStyle, base::json::JsonError> {
                   // The result is the position in this list, so the order of the names has to
                   // agree with the test on 0 below.
                   auto k = base::json::read_variant(x, {"pronounceable", "pattern"});
                   NUVREL_CHECK(k);
                   return *k == 0 ? MemorableStyle::Pronounceable : MemorableStyle::Pattern;
               });
    r.optional("syllable_count", o.syllable_count);
    r.optional("word_count", o.word_count);
    // This is the one reading result checked here, so it has to come after the last field and
    // before the options are returned.
    NUVREL_CHECK(r.finish());
    return o;
}

std::expected<PinOptions, base::json::JsonError> read_pin_options(const base::json::Value& v) {
    PinOptions o;
    base::json::ObjectReader r(v, "struct PinOptions");
    r.required("length", o.length);
    NUVREL_CHECK(r.finish());
    return o;
}

std::expected<GeneratedValue, std::string> compose_memorable(const MemorableOptions& o) {
    RandomDraws draws;
    return compose_memorable(o, draws);
}

std::expected<GeneratedValue, std::string> compose_memorable(const MemorableOptions& o, RandomDraws& d) {
    // A missing word count means 2 words, and a given one is pulled into 2 to 4 rather than
    // refused: 0 becomes 2 and 9 becomes 4. Syllables work alike, with a default of 4 and a range
    // of 3 to 8.
    if (o.style == MemorableStyle::Pattern) return pattern(std::clamp<std::size_t>(o.word_count.value_or(2), 2, 4), d);
    return pronounceable(std::clamp<std::size_t>(o.syllable_count.value_or(4), 3, 8), d);
}

std::expected<GeneratedValue, std::string> compose_pin(std::size_t length) {
    RandomDraws draws;
    return compose_pin(length, draws);
}

std::expected<GeneratedValue, std::string> compose_pin(std::size_t length, RandomDraws& d) {
    // A length outside 4 to 12 is moved to the nearer end, so the PIN can differ in length from
    // the request.
    const std::size_t n = std::clamp<std::size_t>(length, 4, 12);
    base::SecretString value;
    for (std::size_t i = 0; i < n; ++i) {
        // One byte per digit; bytes of 250 or more are drawn again.
        auto k = d.pick_random_index(10);
        NUVREL_CHECK(k);
        const char digit = static_cast<char>('0' + *k);
        value.append(std::string_view(&digit, 1));
    }
    // Counted from the clamped n, not the requested length: four digits give about 13.29 bits.
    return make_generated(std::move(value), static_cast<double>(n) * std::log2(10.0));
}

}  // namespace nuvrel::generator
