#pragma once
// One watch over the vault files the local API looks at for every request: the settings and the
// client registry (the token layer), the sync state (the status reply) and the access log's
// folder (the kept month file). Each of those readers keeps what it read with the number a look
// answered before the read, and uses it again while a look answers the same number: one system
// call instead of a stat of each file. None: the watch cannot tell for now
// (platform/file_set_watch.hpp), and the readers look at the files as before.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace nuvrel::api {

std::optional<std::uint64_t> vault_files_look(const std::filesystem::path& folder);

}  // namespace nuvrel::api
