#include "commands/dispatcher.hpp"
#include "commands/register.hpp"

namespace nuvrel::commands {

// One line per area; an area's file binds its own commands.
void register_all_commands(Bindings& b) {
    register_dispatcher_commands(b);
    register_history_commands(b);
    register_search_commands(b);
    register_unlock_commands(b);
    register_page_commands(b);
    register_folder_commands(b);
    register_vault_commands(b);
    register_settings_commands(b);
    register_sync_commands(b);
    register_sync_engine_commands(b);
    register_restore_commands(b);
    register_key_commands(b);
    register_trash_commands(b);
    register_local_api_commands(b);
    register_record_commands(b);
    register_generator_commands(b);
    register_access_log_commands(b);
    register_utility_commands(b);
    register_media_commands(b);
    register_memory_commands(b);
    register_ssh_agent_commands(b);
    register_api_client_commands(b);
    register_ai_tool_commands(b);
    register_passkey_commands(b);
    register_import_commands(b);
    register_share_commands(b);
    register_consolidation_commands(b);
    register_security_alert_commands(b);
    register_record_pref_commands(b);
    register_record_log_commands(b);
    register_vault_utility_commands(b);
    register_export_commands(b);
}

}  // namespace nuvrel::commands
