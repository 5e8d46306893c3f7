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

#include "api_client/secret_references.hpp"
#include "base/secret.hpp"
#include "cli/api.hpp"
#include "cli/record.hpp"

namespace nuvrel::cli {

// The reference syntax and the choice of a field live in the client layer; both faces read them.
using api_client::find_secret_references;
using api_client::FoundSecretReference;
using api_client::parse_secret_reference;
using api_client::percent_decode_reference;
using api_client::ReplySecretBlock;
using api_client::secret_value_from_reply;
using api_client::SecretReference;
using api_client::select_secret_field;

// One page fetched once per invocation, whatever number of its fields is used.
struct SecretReferenceResolver {
    const Session& access;
    std::map<std::string, std::vector<ReplySecretBlock>> cache;
};
std::expected<base::SecretString, std::string> resolve_secret_reference(SecretReferenceResolver& resolver,
                                                                        const SecretReference& ref);

// Success replaces the process with the program, so it returns only with an error.
std::expected<int, std::string> run_with_secret_env(const Session& access, const cmd::Run& command);
std::expected<void, std::string> inject_secret_references(const Session& access, const cmd::Inject& command);

}  // namespace nuvrel::cli
