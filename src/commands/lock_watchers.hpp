#pragma once
// The lock watchers of a vault opened without the password unlock's own sequence (a creation, a
// recovery, a restore, the biometric unlock): started as that sequence starts them, and the vault
// recorded as the last one opened, so the command line finds it; this computer is entered in
// the vault's device registry.
#include "commands/call.hpp"

namespace nuvrel::commands {

// Nothing while no vault is open with its key.
void watch_opened_vault(Call& c);

}  // namespace nuvrel::commands
