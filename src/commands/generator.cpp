// The generator commands: one value or many, the strength check and saving generated values.
// None needs an open vault; the export only asks where the open one lies, to stay out of it.
#include "base/expected.hpp"
#include "base/json_nlohmann.hpp"
#include "base/secret.hpp"
#include "commands/dispatcher.hpp"
#include "commands/json_value.hpp"
#include "commands/register.hpp"
#include "generator/bulk.hpp"
#include "generator/export.hpp"
#include "generator/memorable.hpp"
#include "generator/passphrase.hpp"
#include "generator/password.hpp"
#include "generator/strength.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::commands {
namespace {

// Reads `options` with the generator's own record reader.
template <class T>
std::expected<T, std::string> options_arg(Call& c,
                                          std::expected<T, base::json::JsonError> (*read)(const base::json::Value&)) {
    // The value is converted to the generator's own JSON type before `read` sees it. The reader's
    // error is turned into text here, and arg_record then adds the key `options` and the command
    // name.
    return c.arg_record<T>("options", [read](const JsonValue& v) -> std::expected<T, std::string> {
        auto r = read(base::json::from_nlohmann(v));
        if (!r) return std::unexpected(r.error().to_string());
        return std::move(*r);
    });
}

// A generator's error passes through as it is, without the "invalid args" wording that a failed
// read of the options gets.
Outcome reply(std::expected<generator::GeneratedValue, std::string> g) {
    NUVREL_CHECK(g);
    return generator::to_json_text(*g);
}

// Takes the values by reference because it wipes them: afterwards each string keeps its length but
// holds zero bytes. The returned text is then the copy left for the reply.
std::string json_strings(std::vector<std::string>& values) {
    // This copies each string, so the JSON array has to be wiped as well as `values`, and both
    // only after the text has been made.
    nlohmann::ordered_json arr = values;
    std::string text = base::json::compact(arr);
    // get_ref reaches the string stored inside the array; get would return a copy and the wipe
    // would miss the original.
    for (auto& v : arr) base::secure_zero(v.get_ref<std::string&>().data(), v.get_ref<std::string&>().size());
    for (auto& v : values) base::secure_zero(v.data(), v.size());
    return text;
}

}  // namespace

void register_generator_commands(Bindings& b) {
    b.bind("generate_password", [](Call& c) -> Outcome {
        NUVREL_TRY(options, options_arg(c, &generator::read_password_options));
        return reply(generator::compose_password(options));
    });

    b.bind("generate_passphrase", [](Call& c) -> Outcome {
        NUVREL_TRY(options, options_arg(c, &generator::read_passphrase_options));
        return reply(generator::compose_passphrase(options));
    });

    b.bind("generate_memorable", [](Call& c) -> Outcome {
        NUVREL_TRY(options, options_arg(c, &generator::read_memorable_options));
        return reply(generator::compose_memorable(options));
    });

    b.bind("generate_pin", [](Call& c) -> Outcome {
        NUVREL_TRY(options, options_arg(c, &generator::read_pin_options));
        // The composer takes just the length, so that is the one option passed on.
        return reply(generator::compose_pin(options.length));
    });

    b.bind("generate_uuid", [](Call&) -> Outcome {
        auto u = generator::generate_uuid_v4();
        NUVREL_CHECK(u);
        return base::json::compact(nlohmann::ordered_json(*u));
    });

    b.bind("check_password_strength", [](Call& c) -> Outcome {
        NUVREL_TRY(password, c.secret_arg("password"));
        // The view borrows from `password`, which stays alive until the estimate has been turned
        // into text.
        return generator::to_json_text(generator::estimate_password_strength(password.view()));
    });

    b.bind("generate_bulk", [](Call& c) -> Outcome {
        NUVREL_TRY(gen_type, c.arg<std::string>("genType"));
        // The options arrive as a string holding JSON, not as an object, so options_arg cannot
        // read them; the text goes to the bulk generator unparsed.
        NUVREL_TRY(options_json, c.arg<std::string>("optionsJson"));
        // Reading as u64 refuses a negative or fractional count before anything is generated: -1
        // gives "invalid value: integer `-1`, expected u64".
        NUVREL_TRY(count, c.arg<std::uint64_t>("count"));
        auto values = generator::bulk_generate_for_command(gen_type, count, options_json);
        NUVREL_CHECK(values);
        return json_strings(*values);
    });

    b.bind("export_generated", [](Call& c) -> Outcome {
        NUVREL_TRY(values, c.arg<std::vector<std::string>>("values"));
        NUVREL_TRY(file_path, c.arg<std::string>("filePath"));
        NUVREL_TRY(format, c.arg<std::string>("format"));
        // Stays empty when no vault state is registered, and the export then runs without a vault
        // directory to compare with.
        std::optional<std::filesystem::path> vault_dir;
        if (auto vault = c.registry().try_state<VaultState>()) vault_dir = vault->get_vault_path();
        auto written = generator::export_generated(values, file_path, format, vault_dir);
        // The wipe comes before the result is checked, so a failed write clears the values too.
        for (auto& v : values) base::secure_zero(v.data(), v.size());
        NUVREL_CHECK(written);
        return "null";
    });
}

}  // namespace nuvrel::commands
