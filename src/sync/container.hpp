#pragma once
// The encrypted container a bundle travels in: a 32-byte header ("NSYNC1", version, kind,
// nonce, identifier, reserved), then the bundle under AES-256-GCM with the header as
// associated data.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "crypto/value_cipher.hpp"

namespace nuvrel::sync {

enum class BundleType : std::uint8_t { Incremental = 1, Snapshot = 2 };

// "incremental" or "snapshot", as the hosted store names them.
std::string_view bundle_type_wire(BundleType type) noexcept;
std::optional<BundleType> bundle_type_from_wire(std::string_view text) noexcept;

inline constexpr std::string_view kContainerMagic = "NSYNC1";
inline constexpr std::size_t kContainerHeader = 32;
inline constexpr std::size_t kContainerMin = kContainerHeader + 16;

std::expected<std::vector<std::uint8_t>, crypto::CryptoError> seal_bundle_container(
    std::span<const std::uint8_t> group_key, std::span<const std::uint8_t> bundle, BundleType kind,
    std::optional<std::span<const std::uint8_t>> identifier = std::nullopt);

struct OpenedBundle {
    base::SecretBytes bundle;
    BundleType kind = BundleType::Incremental;
};

std::expected<OpenedBundle, crypto::CryptoError> open_bundle_container(std::span<const std::uint8_t> group_key,
                                                                       std::span<const std::uint8_t> container);

}  // namespace nuvrel::sync
