#pragma once
// The hosted engine's states as a call reaches them (the slot itself is hosted/engine_slot.hpp),
// and the progress event of a replacement of the account's copy.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/call.hpp"
#include "commands/states.hpp"
#include "hosted/engine_slot.hpp"

namespace nuvrel::base {
class EventSink;
}

namespace nuvrel::commands {

// The states a call reaches for the engine; the registry keeps them for the life of the process.
std::expected<hosted::EngineServices, std::string> call_engine_services(Call& c);

// One "vault-identity-progress" event: {"stage", "bytes" or null}.
void emit_vault_identity_progress(base::EventSink& events, std::string_view stage, std::optional<std::uint64_t> bytes);

}  // namespace nuvrel::commands
