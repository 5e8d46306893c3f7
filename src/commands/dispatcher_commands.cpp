// Commands carried out by the dispatcher itself around another area's work.
#include <mutex>

#include "commands/dispatcher.hpp"
#include "commands/register.hpp"

namespace nuvrel::commands {

void register_dispatcher_commands(Bindings& b) {
    b.bind("cancel_extension_pairing", [](Call& c) -> Outcome {
        NUVREL_TRY(pairing, c.state<PairingState>("pairing"));
        pairing->cancel();  // the scope stays as chosen
        return "null";
    });
}

}  // namespace nuvrel::commands
