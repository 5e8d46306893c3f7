#pragma once
// Secret references ("nuvrel://secret/page?block=label#field") fetched from the running
// application, and the `run` and `inject` subcommands.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/secret_references.hpp"
#include "base/secret.hpp"
#include "cli/api.hpp"
#include "cli/record.hpp"

namespace nuvrel::cli {

// The reference syntax and the choice of a field live with the API; both faces read them.
using api::find_secret_references;
using api::FoundSecretReference;
using api::parse_secret_reference;
using api::percent_decode_reference;
using api::ReplySecretBlock;
using api::secret_value_from_reply;
using api::SecretReference;
using api::select_secret_field;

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
