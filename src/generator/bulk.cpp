/*
 * Generates a batch of values of one type for two callers that differ in their limit, their form
 * of options and their error type. Both run the same loop: look up the type, let one_value() read
 * the options and compose a value, and append it. The first failure wipes what was made so far and
 * returns only the error, so a caller never gets a partial batch. One RandomDraws serves the whole
 * batch, so its buffered bytes carry over from value to value.
 */
#include "generator/bulk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/expected.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"
#include "generator/draws.hpp"
#include "generator/memorable.hpp"
#include "generator/passphrase.hpp"
#include "generator/password.hpp"

namespace nuvrel::generator {
namespace {

enum class GenType { Password, Passphrase, Memorable, Pin, Uuid };

// Matches the exact lower-case name; anything else gives nullopt, which each caller turns into its
// own message.
std::optional<GenType> gen_type(std::string_view name) {
    if (name == "password") return GenType::Password;
    if (name == "passphrase") return GenType::Passphrase;
    if (name == "memorable") return GenType::Memorable;
    if (name == "pin") return GenType::Pin;
    if (name == "uuid") return GenType::Uuid;
    return std::nullopt;
}

// The error form shared by both callers: one adds status 400 to the message, the other returns the
// bare text.
struct Failure {
    std::string message;
};

// One value of `type`; `read` reads the type's options record afresh (the reading message on failure).
template <class ReadRecord>
std::expected<std::string, Failure> one_value(GenType type, const ReadRecord& read, RandomDraws& draws) {
    // Copies the value out of its SecretString into a plain string, which is why a failed batch
    // has to be zeroed by hand in wipe().
    auto take = [](std::expected<GeneratedValue, std::string> g) -> std::expected<std::string, Failure> {
        if (!g) return std::unexpected(Failure{g.error()});
        return std::string(g->value.view());
    };
    auto bad = [](const std::string& m) { return std::unexpected(Failure{m}); };
    switch (type) {
        case GenType::Password: {
            auto o = read(&read_password_options);
            if (!o) return bad(o.error());
            return take(compose_password(*o, draws));
        }
        case GenType::Passphrase: {
            auto o = read(&read_passphrase_options);
            if (!o) return bad(o.error());
            return take(compose_passphrase(*o, draws));
        }
        case GenType::Memorable: {
            auto o = read(&read_memorable_options);
            if (!o) return bad(o.error());
            return take(compose_memorable(*o, draws));
        }
        case GenType::Pin: {
            auto o = read(&read_pin_options);
            if (!o) return bad(o.error());
            return take(compose_pin(o->length, draws));
        }
        case GenType::Uuid: {
            auto u = generate_uuid_v4(draws);
            if (!u) return std::unexpected(Failure{u.error()});
            return std::move(*u);
        }
    }
    // Each enumerator returns inside the switch, so only a value outside the enum could get here.
    return std::unexpected(Failure{"unreachable"});
}

void wipe(std::vector<std::string>& values) {
    // Zeroed before clear(), which only frees the strings and would leave their characters in
    // memory.
    for (auto& v : values) base::secure_zero(v.data(), v.size());
    values.clear();
}

}  // namespace

std::expected<std::string, std::string> generate_uuid_v4() {
    RandomDraws draws;
    return generate_uuid_v4(draws);
}

std::expected<std::string, std::string> generate_uuid_v4(RandomDraws& draws) {
    // All 16 bytes are drawn first and format_uuid_v4() makes the text from them. A single failed
    // draw ends the call with the source's error.
    std::array<std::uint8_t, 16> b{};
    for (auto& x : b) {
        auto r = draws.byte();
        NUVREL_CHECK(r);
        x = *r;
    }
    return base::format_uuid_v4(b);
}

std::expected<std::vector<std::string>, BulkRefusal> bulk_generate_values(const BulkGenerateBody& body) {
    // A count of 0 gives one value and 250 gives 100. The minimum is taken in 64 bits, before the
    // cast, so a huge count cannot wrap to a small one.
    const std::size_t n = body.count == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(body.count, 100));
    std::vector<std::string> values;
    // Room for the whole batch up front: a growing vector would move its strings and could leave
    // the characters of short ones in the old storage, out of reach of wipe().
    values.reserve(n);
    RandomDraws draws;
    // One generic closure serves the four option readers, which return different record types; the
    // return type takes its value type from whichever reader is passed in.
    auto read =
        [&body](auto reader) -> std::expected<typename decltype(reader(body.options))::value_type, std::string> {
        auto r = reader(body.options);
        // The options were parsed already: the message alone, never a place in some text.
        if (!r) return std::unexpected(r.error().message);
        return std::move(*r);
    };
    for (std::size_t i = 0; i < n; ++i) {
        auto type = gen_type(body.type);
        // The comma runs wipe() first and then returns the error on its right. As n is at least 1,
        // an unknown type is always caught on the first pass.
        if (!type) return wipe(values), std::unexpected(BulkRefusal{400, fmt::format("Unknown type: {}", body.type)});
        auto v = one_value(*type, read, draws);
        if (!v) return wipe(values), std::unexpected(BulkRefusal{400, v.error().message});
        values.push_back(std::move(*v));
    }
    return values;
}

std::expected<std::vector<std::string>, std::string> bulk_generate_for_command(std::string_view gen_type_name,
                                                                               std::uint64_t count,
                                                                               std::string_view options_json) {
    const std::size_t n = count == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(count, 1000));
    std::vector<std::string> values;
    values.reserve(n);
    RandomDraws draws;
    // Parses the JSON text again for each value that takes options. The declval only names the
    // reader's result type and is never evaluated. A uuid never calls this, so its options text
    // goes unread.
    auto read = [options_json](auto reader)
        -> std::expected<typename decltype(reader(std::declval<const base::json::Value&>()))::value_type, std::string> {
        auto r = base::json::read_text(options_json, reader);
        if (!r) return std::unexpected(r.error().to_string());
        return std::move(*r);
    };
    for (std::size_t i = 0; i < n; ++i) {
        auto type = gen_type(gen_type_name);
        // Fails as a whole, like the loop above, but with a bare message and no status.
        if (!type) return wipe(values), std::unexpected(fmt::format("Unknown generator type: {}", gen_type_name));
        auto v = one_value(*type, read, draws);
        if (!v) return wipe(values), std::unexpected(v.error().message);
        values.push_back(std::move(*v));
    }
    return values;
}

}  // namespace nuvrel::generator
