#pragma once
// Registration functions, one per area (src/commands/<area>.cpp), called by register_all_commands.
namespace nuvrel::commands {

class Bindings;

void register_dispatcher_commands(Bindings& b);
void register_history_commands(Bindings& b);
void register_search_commands(Bindings& b);
void register_unlock_commands(Bindings& b);
void register_page_commands(Bindings& b);
void register_folder_commands(Bindings& b);
void register_vault_commands(Bindings& b);
void register_settings_commands(Bindings& b);
void register_sync_commands(Bindings& b);
void register_sync_engine_commands(Bindings& b);
void register_restore_commands(Bindings& b);
void register_key_commands(Bindings& b);
void register_trash_commands(Bindings& b);
void register_local_api_commands(Bindings& b);
void register_record_commands(Bindings& b);
void register_generator_commands(Bindings& b);
void register_access_log_commands(Bindings& b);
void register_utility_commands(Bindings& b);
void register_media_commands(Bindings& b);
void register_memory_commands(Bindings& b);
void register_ssh_agent_commands(Bindings& b);
void register_api_client_commands(Bindings& b);
void register_ai_tool_commands(Bindings& b);
void register_passkey_commands(Bindings& b);
void register_import_commands(Bindings& b);
void register_share_commands(Bindings& b);
void register_consolidation_commands(Bindings& b);
void register_security_alert_commands(Bindings& b);
void register_record_pref_commands(Bindings& b);
void register_record_log_commands(Bindings& b);
void register_vault_utility_commands(Bindings& b);
void register_export_commands(Bindings& b);

}  // namespace nuvrel::commands
