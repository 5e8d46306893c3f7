/*
 * Reads and writes a vault's private records, held either as plain text or as one prefixed
 * encrypted value. Reading tells the two forms apart by the prefix, while writing stores the text
 * as given, so a caller that wants it encrypted passes it through encrypt_value first.
 */
#include "pages/internal_records.hpp"

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "crypto/value_cipher.hpp"
#include "pages/secret_lines.hpp"

namespace nuvrel::pages {

std::filesystem::path internal_dir(const std::filesystem::path& vault_dir) {
    return vault_dir / ".securenotes" / "internal";
}

std::expected<void, base::IoError> ensure_internal_dir(const std::filesystem::path& vault_dir) {
    return base::ensure_private_dir(internal_dir(vault_dir));
}

std::optional<base::SecretString> read_internal_file(const std::filesystem::path& file,
                                                     std::span<const std::uint8_t> key) {
    auto read = base::read_regular_file(file);
    if (!read) return std::nullopt;
    std::string& contents = *read;
    // Zeroes the file's bytes on every return below. It refers into read, which is declared
    // earlier and so still alive when this destructor runs.
    struct Wipe {
        std::string& s;
        ~Wipe() { base::secure_zero(s.data(), s.size()); }
    } wipe{contents};

    if (!base::utf8::is_valid(contents)) return std::nullopt;
    const std::string_view trimmed = base::utf8::trim(contents);
    // The trimmed view serves only the prefix test and the cipher's input: whitespace around an
    // encrypted value is ignored, while a plain record is handed over untrimmed.
    if (!trimmed.starts_with(crypto::kEncPrefix)) return base::SecretString(contents);
    auto plain = crypto::decrypt_value(key, trimmed.substr(crypto::kEncPrefix.size()));
    if (!plain) return std::nullopt;
    return std::move(*plain);
}

std::expected<std::string, base::IoError> encrypt_value(std::string_view text, std::span<const std::uint8_t> key) {
    auto sealed = crypto::encrypt_to_base64(key, text);
    if (!sealed) return std::unexpected(base::IoError::other(sealed.error().to_string()));
    return std::string(crypto::kEncPrefix) + *sealed;
}

std::expected<void, base::IoError> write_internal_file(const std::filesystem::path& file, std::string_view contents) {
    auto written = base::atomic_write(file, contents);
    if (!written) return std::unexpected(base::IoError::other("I/O error: " + written.error().to_string()));
    return {};
}

}  // namespace nuvrel::pages
