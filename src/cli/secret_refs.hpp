#pragma once
// Secret references ("nuvrel://secret/page?block=label#field"): parsing, finding them in a text,
// fetching them from the running application, and the `run` and `inject` subcommands.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "cli/api.hpp"
#include "cli/record.hpp"

namespace nuvrel::cli {

struct SecretReference {
    std::string page;
    std::optional<std::string> block;
    std::string field;
};

struct FoundSecretReference {
    std::size_t start = 0;
    std::size_t end = 0;
    SecretReference reference;
};

struct ReplySecretBlock {
    std::string label;
    std::map<std::string, base::SecretString> fields;
};

std::expected<SecretReference, std::string> parse_secret_reference(std::string_view text);
std::expected<std::string, std::string> percent_decode_reference(std::string_view component);
std::expected<std::vector<FoundSecretReference>, std::string> find_secret_references(std::string_view text);
std::expected<std::vector<ReplySecretBlock>, std::string> secret_value_from_reply(const Json& reply);
std::expected<base::SecretString, std::string> select_secret_field(const SecretReference& ref,
                                                                   const std::vector<ReplySecretBlock>& blocks);

// One page fetched once per invocation, whatever number of its fields is used.
struct SecretReferenceResolver {
    const ApiAccess& access;
    std::map<std::string, std::vector<ReplySecretBlock>> cache;
};
std::expected<base::SecretString, std::string> resolve_secret_reference(SecretReferenceResolver& resolver,
                                                                        const SecretReference& ref);

// Success replaces the process with the program, so it returns only with an error.
std::expected<int, std::string> run_with_secret_env(const ApiAccess& access, const cmd::Run& command);
std::expected<void, std::string> inject_secret_references(const ApiAccess& access, const cmd::Inject& command);

}  // namespace nuvrel::cli
