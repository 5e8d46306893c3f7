/*
 * Builds the tray indicator and turns clicks on its menu into calls of the caller's actions.
 * build_tray keeps the actions in a static and tags each item with its id; one shared handler
 * reads the tag back and passes it to handle_tray_menu. A menu or indicator that cannot be created
 * is returned as an error, while a missing session bus is only logged.
 */
#include "desktop_ui/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>

#include "base/log.hpp"
#include "desktop_ui/log_targets.hpp"

namespace nuvrel::shell {

// An action left empty is skipped, since calling an empty std::function throws.
void handle_tray_menu(std::string_view id, const TrayActions& a) {
    if (id == "tray_open" && a.open) a.open();
    if (id == "tray_lock" && a.lock) a.lock();
    if (id == "tray_quit" && a.quit) a.quit();
}

std::expected<void, std::string> build_tray(TrayActions actions) {
    // Lives with the process: the indicator holds the menu, the menu its items.
    static TrayActions* held = nullptr;
    // On a second call, items of an earlier menu run the new actions too, as the handler reads
    // this pointer at click time.
    delete held;
    held = new TrayActions(std::move(actions));

    struct Item {
        const char* id;
        const char* text;
        bool enabled;
    };
    static constexpr Item kItems[] = {{"tray_open", "Open Nuvrel", true},
                                      {"tray_lock", "Lock Vault", true},
                                      {"tray_api_status", "API: checking...", false},
                                      {"tray_quit", "Quit", true}};
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return std::unexpected(std::string("cannot create the tray menu"));
    for (const auto& it : kItems) {
        GtkWidget* item = gtk_menu_item_new_with_label(it.text);
        if (!item) return std::unexpected(std::string("cannot create the tray menu item ") + it.id);
        gtk_widget_set_sensitive(item, it.enabled);
        // Only the pointer is stored, with no free function: the ids are string literals and
        // outlive the item.
        g_object_set_data(G_OBJECT(item), "nuvrel-id", const_cast<char*>(it.id));
        // Captures nothing, so it converts to the plain function pointer a signal needs; held is
        // static and needs no capture.
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer) {
                             const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "nuvrel-id"));
                             if (id && held) handle_tray_menu(id, *held);
                         }),
                         nullptr);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);

    // The indicator reaches the session bus through GIO's shared connection, fetched in the
    // background; held here for the process so it exists, with its error told, before the
    // indicator asks for it.
    static GDBusConnection* bus = nullptr;
    // A failed fetch leaves this null, so a later call tries again.
    if (!bus) {
        GError* err = nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
        if (!bus) {
            base::log::warn(kDesktopTarget, "The tray has no session bus: {}", err ? err->message : "unknown error");
            g_clear_error(&err);
        }
    }

    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    AppIndicator* indicator = app_indicator_new(NUVREL_APP_ID, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!indicator) return std::unexpected(std::string("cannot create the tray entry"));
    app_indicator_set_title(indicator, "Nuvrel");
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // A new indicator starts passive, which hides it until this call.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

}  // namespace nuvrel::shell
