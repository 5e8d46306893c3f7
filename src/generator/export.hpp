#pragma once
// Saving generated values to a file the user picked, as JSON, CSV or plain text. The file is
// owner-only and replaced whole, so a failed write leaves the earlier file as it was; a
// destination inside the open vault is refused, since its history would commit the values.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::generator {

// The file content for `format` ("json", "csv" or "txt"), or "Unknown export format: ...".
std::expected<std::string, std::string> render_generated(const std::vector<std::string>& values,
                                                         std::string_view format);

// `vault_dir`: the open vault's folder, when one is open.
std::expected<void, std::string> export_generated(const std::vector<std::string>& values,
                                                  const std::filesystem::path& file_path, std::string_view format,
                                                  const std::optional<std::filesystem::path>& vault_dir);

}  // namespace nuvrel::generator
