/*
 * Seals a bundle into one self-describing byte string and opens it again. Sealing builds the
 * 32-byte header first, since its nonce drives the cipher and the whole header is authenticated
 * with the bundle, then appends the ciphertext. Opening walks the same layout backwards: length,
 * magic, version and kind are checked before the key is used, and the kind is handed back with the
 * plaintext.
 */
#include "sync/container.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/random_source.hpp"

namespace nuvrel::sync {

std::string_view bundle_type_wire(BundleType type) noexcept {
    return type == BundleType::Snapshot ? "snapshot" : "incremental";
}

std::optional<BundleType> bundle_type_from_wire(std::string_view text) noexcept {
    if (text == "incremental") return BundleType::Incremental;
    if (text == "snapshot") return BundleType::Snapshot;
    return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, crypto::CryptoError> seal_bundle_container(
    std::span<const std::uint8_t> group_key, std::span<const std::uint8_t> bundle, BundleType kind,
    std::optional<std::span<const std::uint8_t>> identifier) {
    std::array<std::uint8_t, kContainerHeader> header{};
    std::memcpy(header.data(), kContainerMagic.data(), kContainerMagic.size());
    header[6] = 1;
    header[7] = static_cast<std::uint8_t>(kind);
    // Bytes 8 to 19 hold the nonce. It is drawn anew for each container because GCM breaks down
    // when a key meets the same nonce twice.
    if (!crypto::draw_random(std::span<std::uint8_t>(header.data() + 8, 12)))
        return std::unexpected(crypto::CryptoError::encryption("nonce generation failed"));
    // The identifier takes bytes 20 to 27: a longer one is cut to 8 bytes, a shorter or absent one
    // leaves zeros. Bytes 28 to 31 stay zero.
    if (identifier) std::copy_n(identifier->begin(), std::min<std::size_t>(identifier->size(), 8), header.begin() + 20);

    auto sealed = crypto::aead_seal(group_key, std::span(header.data() + 8, 12), header, bundle);
    if (!sealed) return std::unexpected(crypto::CryptoError::encryption("bundle encryption failed"));
    std::vector<std::uint8_t> out;
    out.reserve(kContainerHeader + sealed->size());
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
}

std::expected<OpenedBundle, crypto::CryptoError> open_bundle_container(std::span<const std::uint8_t> group_key,
                                                                       std::span<const std::uint8_t> container) {
    // 48 bytes is the header plus the 16-byte tag, the size an empty bundle seals to. The fixed
    // offsets read below rely on this check.
    if (container.size() < kContainerMin) return std::unexpected(crypto::CryptoError::decryption());
    if (!std::equal(kContainerMagic.begin(), kContainerMagic.end(), container.begin()))
        return std::unexpected(crypto::CryptoError::encryption("invalid bundle magic"));
    if (container[6] != 1)
        return std::unexpected(
            crypto::CryptoError::encryption(fmt::format("unsupported bundle version: {}", container[6])));
    const std::uint8_t kind = container[7];
    if (kind != 1 && kind != 2)
        return std::unexpected(
            crypto::CryptoError::encryption(fmt::format("unknown bundle type byte: 0x{:02x}", kind)));
    const auto header = container.first(kContainerHeader);
    auto plain = crypto::aead_open(group_key, header.subspan(8, 12), header, container.subspan(kContainerHeader));
    if (!plain) return std::unexpected(crypto::CryptoError::decryption());
    return OpenedBundle{std::move(*plain), static_cast<BundleType>(kind)};
}

}  // namespace nuvrel::sync
