/*
 * Carries out desktop requests with GTK 3 and GIO: dialogs, the clipboard, opening links and
 * folders, and ending or replacing the process. Dialogs block in a nested main loop until
 * answered, then their result is turned into plain strings. GLib errors pass through one helper
 * that frees them and yields the error text. Leaving the process skips normal cleanup, so both
 * ways out flush the log and stdout first.
 */
#include "desktop_ui/gtk_services.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"

namespace nuvrel::shell {
namespace {

// Any kind other than "warning" or "error", an empty one included, is shown as information.
GtkMessageType message_type(const std::string& kind) {
    if (kind == "warning") return GTK_MESSAGE_WARNING;
    if (kind == "error") return GTK_MESSAGE_ERROR;
    return GTK_MESSAGE_INFO;
}

}  // namespace

std::string GtkServices::message(const MessageDialog& d) {
    // The message is passed as an argument to "%s", so a percent sign in it is not read as a
    // format.
    GtkWidget* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, message_type(d.kind), GTK_BUTTONS_NONE, "%s",
                                            d.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), d.title.c_str());
    // The accepting button last, where GTK places the default.
    for (std::size_t i = d.buttons.size(); i-- > 0;)
        gtk_dialog_add_button(GTK_DIALOG(dlg), d.buttons[i].c_str(), static_cast<int>(i));
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), 0);
    const int r = gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    // GTK's own responses, such as closing the window, are negative. They count as the last
    // button, or as an empty string when there are no buttons.
    if (r >= 0 && static_cast<std::size_t>(r) < d.buttons.size()) return d.buttons[static_cast<std::size_t>(r)];
    return d.buttons.empty() ? std::string() : d.buttons.back();
}

// nullopt means the dialog was not accepted; otherwise the chosen paths are returned. `save` takes
// precedence over `directory`.
std::optional<std::vector<std::string>> GtkServices::choose(const FileDialog& d) {
    const GtkFileChooserAction action = d.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(d.title.empty() ? nullptr : d.title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, d.multiple);
    if (d.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!d.default_path.empty()) {
        std::error_code ec;
        const std::filesystem::path p(d.default_path);
        // With the error code overload a path that does not exist is simply not a directory, and
        // nothing is thrown.
        if (std::filesystem::is_directory(p, ec))
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        else if (d.save) {
            // For /home/u/notes.txt the dialog opens in /home/u with notes.txt as the name. A bare
            // notes.txt has no parent, so the folder is left alone.
            if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, p.c_str());
        }
    }
    for (const auto& [name, exts] : d.filters) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, name.c_str());
        // Extensions come without a dot: "png" becomes the pattern "*.png".
        for (const auto& e : exts) gtk_file_filter_add_pattern(f, ("*." + e).c_str());
        gtk_file_chooser_add_filter(chooser, f);
    }
    std::optional<std::vector<std::string>> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
        out.emplace();
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        for (GSList* n = names; n; n = n->next) {
            // The string is copied before it is freed. The list and its strings are owned here and
            // are released separately.
            out->emplace_back(static_cast<char*>(n->data));
            g_free(n->data);
        }
        g_slist_free(names);
    }
    // A native chooser is not a widget, so it is released by dropping the reference, not by
    // gtk_widget_destroy.
    g_object_unref(native);
    return out;
}

std::expected<std::string, std::string> GtkServices::read_text() {
    // Waits for the clipboard's owner and runs the main loop meanwhile, so other handlers can run.
    // Null means there is no text and becomes an empty string, not an error.
    gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string out = t ? t : "";
    g_free(t);
    return out;
}

std::expected<void, std::string> GtkServices::write_text(const std::string& text) {
    GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(c, text.c_str(), static_cast<gint>(text.size()));
    // Asks for the text to be stored by the clipboard manager, so that it can outlive this
    // process.
    gtk_clipboard_store(c);
    return {};
}

std::expected<void, std::string> GtkServices::open_url(const std::string& url) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return gerror_text(err);
    return {};
}

std::expected<void, std::string> GtkServices::reveal(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p(path);
    if (!p.is_absolute() || !std::filesystem::exists(p, ec))
        return std::unexpected(fmt::format("cannot reveal {}: no such file", path));
    // A directory is opened itself; for a file its containing folder is opened, without selecting
    // the file.
    const std::filesystem::path folder = std::filesystem::is_directory(p, ec) ? p : p.parent_path();
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &err);
    if (!uri) return gerror_text(err);
    const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
    g_free(uri);
    if (!ok) return gerror_text(err);
    return {};
}

void GtkServices::exit(int code) {
    base::log::flush();
    std::fflush(stdout);
    // _Exit runs no destructors or atexit handlers and need not flush stdio, hence the two flushes
    // above.
    std::_Exit(code);
}

std::expected<void, std::string> GtkServices::restart() {
    if (before_restart) before_restart();
    base::log::flush();
    std::fflush(stdout);
    std::vector<char*> args;
    // The pointers refer to the strings in `argv`, which must stay unchanged until execv. The
    // array has to end with a null pointer.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(executable.c_str(), args.data());
    // execv returns only when it fails, so this line is always the failure path. before_restart
    // has already run by then, and the process goes on.
    return std::unexpected(fmt::format("cannot restart: {}", std::strerror(errno)));
}

// Takes ownership of `err`: the message is copied before the error is freed, and the caller must
// not use it afterwards.
std::unexpected<std::string> GtkServices::gerror_text(GError* err) {
    std::string t = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return std::unexpected(std::move(t));
}

}  // namespace nuvrel::shell
