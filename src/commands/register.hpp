#pragma once
// The areas that bind commands, one list: each area's registration function (its own
// src/commands/<area>.cpp) is declared from it here, and register_all_commands calls them in its
// order.
namespace nuvrel::commands {

class Bindings;

#define NUVREL_COMMAND_AREAS(X) \
    X(dispatcher)               \
    X(history)                  \
    X(search)                   \
    X(unlock)                   \
    X(page)                     \
    X(folder)                   \
    X(vault)                    \
    X(settings)                 \
    X(sync)                     \
    X(sync_engine)              \
    X(restore)                  \
    X(key)                      \
    X(trash)                    \
    X(local_api)                \
    X(record)                   \
    X(generator)                \
    X(access_log)               \
    X(utility)                  \
    X(media)                    \
    X(memory)                   \
    X(ssh_agent)                \
    X(api_client)               \
    X(ai_tool)                  \
    X(passkey)                  \
    X(import)                   \
    X(share)                    \
    X(consolidation)            \
    X(security_alert)           \
    X(record_pref)              \
    X(record_log)               \
    X(vault_utility)            \
    X(export)

#define NUVREL_DECLARE_COMMAND_AREA(area) void register_##area##_commands(Bindings& b);
NUVREL_COMMAND_AREAS(NUVREL_DECLARE_COMMAND_AREA)
#undef NUVREL_DECLARE_COMMAND_AREA

}  // namespace nuvrel::commands
