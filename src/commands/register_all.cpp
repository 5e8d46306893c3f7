#include "commands/dispatcher.hpp"
#include "commands/register.hpp"

namespace nuvrel::commands {

// An area's file binds its own commands.
void register_all_commands(Bindings& b) {
#define NUVREL_REGISTER_COMMAND_AREA(area) register_##area##_commands(b);
    NUVREL_COMMAND_AREAS(NUVREL_REGISTER_COMMAND_AREA)
#undef NUVREL_REGISTER_COMMAND_AREA
}

}  // namespace nuvrel::commands
