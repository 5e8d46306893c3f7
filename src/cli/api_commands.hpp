#pragma once
// The subcommands that ask the running application over its local API, and `ssh env` and `log`,
// which need neither the application nor a token.
#include <expected>
#include <string>

#include "cli/api.hpp"
#include "cli/record.hpp"

namespace nuvrel::cli {

// Page, search, folder and status subcommands: one request each, the reply printed.
std::expected<void, std::string> page_command(const Session& access, const cmd::Status& command);
std::expected<void, std::string> page_command(const Session& access, const cmd::Search& command);
std::expected<void, std::string> page_command(const Session& access, const cmd::Read& command);
std::expected<void, std::string> page_command(const Session& access, const cmd::Create& command);
std::expected<void, std::string> page_command(const Session& access, const cmd::Update& command);
std::expected<void, std::string> page_command(const Session& access, const cmd::List& command);
std::expected<void, std::string> page_command(const Session& access, const cmd::Folders& command);
std::expected<void, std::string> audit_command(const Session& access, const cmd::Audit& command);
std::expected<void, std::string> generate_command(const Session& access, const cmd::Generate& command);
void ssh_env_command();
std::expected<void, std::string> ssh_list_command(const Session& access);
std::expected<void, std::string> ssh_add_command(const Session& access, const cmd::SshAdd& command);
std::expected<void, std::string> log_command(const cmd::Log& command);

// "'" around the text, each "'" inside written '\''.
std::string shell_single_quote(std::string_view text);
// Control characters (and DEL) as \xNN, so a logged target cannot drive the terminal.
std::string escape_controls(std::string_view text);
// Exactly "YYYY-MM" with a month 01-12.
bool is_log_month(std::string_view month);

}  // namespace nuvrel::cli
