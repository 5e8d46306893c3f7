// The desktop window, its web view and the tray: the GTK and WebKit half of the shell, built as a
// module the program loads only when it opens a window, so command-line starts skip those libraries.
#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/server.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "desktop_ui/gtk_services.hpp"
#include "desktop_ui/log_targets.hpp"
#include "desktop_ui/tray.hpp"
#include "history/git_state.hpp"
#include "nuvrel_test_build.hpp"
#include "platform/paths.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/command_thread.hpp"
#include "shell/crash_log.hpp"
#include "shell/desktop.hpp"
#include "shell/event_log.hpp"
#include "shell/ipc.hpp"
#include "shell/single_instance.hpp"
#include "shell/startup.hpp"
#include "ssh_agent/server.hpp"
#include "updater/updater.hpp"

namespace nuvrel::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOrigin = "nuvrel://localhost/";
constexpr const char* kWorld = "nuvrel";

// The application context: fixed, nothing read from disk.
struct AppContext {
    std::string label = "main";
    std::string title = "Nuvrel";
    std::string url = std::string(kOrigin) + "index.html";
    int width = 1200, height = 800, min_width = 800, min_height = 600;
};

AppContext generate_context() {
    return AppContext{};
}

// Built on a thread of its own with an 8 MiB stack, as the start-up has always done.
AppContext context_on_big_stack() {
    struct Job {
        AppContext result;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
    pthread_t t;
    int rc = pthread_create(
        &t, &attr,
        [](void* p) -> void* {
            static_cast<Job*>(p)->result = generate_context();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        base::fatal_internal_error(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_join(t, nullptr);
    return job.result;
}

// Runs `f` on the GTK main thread, from its loop. Always queued: invoking the default context
// runs `f` on the calling thread whenever that thread can take the context, as before the loop
// has started.
void on_main_thread(std::function<void()> f) {
    auto* box = new std::function<void()>(std::move(f));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

// The bridge, injected into the top frame only and in a script world of its own, so neither
// the page's scripts nor any sub-frame reach the message handler; it relays what this very
// window posts to itself.
constexpr const char* kBridge = R"JS((() => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nuvrel;
  if (!h || window.top !== window) return;
  window.addEventListener("message", (e) => {
    if (e.source !== window || !e.data || e.data.nuvrel !== "call") return;
    const id = e.data.id;
    const back = (reply) => window.postMessage({ nuvrel: "reply", id, reply }, "*");
    h.postMessage(String(e.data.message)).then(back, (err) => back(JSON.stringify({ ok: false, value: String(err) })));
  });
  window.__nuvrelEmit = (event, payload) => window.postMessage({ nuvrel: "event", event, payload }, "*");
})();)JS";

// Events reach the page through the bridge once the view exists; earlier ones are dropped.
class WindowEvents final : public base::EventSink {
public:
    void attach(WebKitWebView* view) {
        std::lock_guard lock(mutex_);
        view_ = view;
    }
    void emit(std::string_view event, std::string_view payload_json) override {
        if (also_) also_->emit(event, payload_json);
        std::string script = "window.__nuvrelEmit && window.__nuvrelEmit(" + nlohmann::json(std::string(event)).dump() +
                             "," + nlohmann::json(std::string(payload_json.empty() ? "null" : payload_json)).dump() +
                             ")";
        on_main_thread([this, script = std::move(script)] {
            WebKitWebView* view;
            {
                std::lock_guard lock(mutex_);
                view = view_;
            }
            if (view)
                webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), kWorld,
                                                    nullptr, nullptr, nullptr, nullptr);
        });
    }

    // Test builds: every event also goes to this sink, so checks can read what the page got.
    void tee(std::shared_ptr<base::EventSink> also) { also_ = std::move(also); }

private:
    std::mutex mutex_;
    WebKitWebView* view_ = nullptr;
    std::shared_ptr<base::EventSink> also_;
};

// Runs `f` on the main thread and waits for its result; called from other threads only.
template <class F>
auto on_main_thread_wait(F f) -> decltype(f()) {
    auto done = std::make_shared<std::promise<decltype(f())>>();
    auto answer = done->get_future();
    on_main_thread([f = std::move(f), done]() mutable { done->set_value(f()); });
    return answer.get();
}

// Replies too long for a script message wait here under a name of their own until the page
// fetches them, once, through the window's scheme: the text is then read straight from this
// buffer, never made a script value here nor copied into a message, and freed once sent.
constexpr std::size_t kHeldReplyBytes = 64 * 1024;
constexpr std::string_view kHeldReplyPath = "/__replies/";

class HeldReplies {
public:
    // The reply the page gets in its place: where to fetch it. `text` is already in ASCII.
    std::string hold(std::string text) {
        unsigned char bytes[16];
        for (std::size_t got = 0; got < sizeof bytes;) {
            const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
            if (n > 0)
                got += static_cast<std::size_t>(n);
            else if (errno != EINTR)
                base::fatal_internal_error("getrandom failed for a held reply's name");
        }
        std::string name;
        for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
        held_.insert_or_assign(name, std::move(text));
        return fmt::format(R"({{"fetch":"{}{}"}})", kHeldReplyPath, name);
    }
    std::optional<std::string> take(std::string_view name) {
        auto it = held_.find(name);
        if (it == held_.end()) return std::nullopt;
        std::string text = std::move(it->second);
        held_.erase(it);
        return text;
    }
    // A page loaded again never fetches what the last one was sent.
    void drop() { held_.clear(); }

private:
    std::map<std::string, std::string, std::less<>> held_;
};

struct Desktop;

// A close request waits this long for the page to save and destroy the window: long enough for a
// settings write on a busy machine, short enough that a hung page does not keep the window.
constexpr guint kCloseWaitSeconds = 10;

MonitorInfo monitor_info(GdkMonitor* m) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    const int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return MonitorInfo{
        model ? std::optional<std::string>(model) : std::nullopt,
        {g.x * s, g.y * s},
        {static_cast<std::uint32_t>(std::max(0, g.width * s)), static_cast<std::uint32_t>(std::max(0, g.height * s))},
        static_cast<double>(s)};
}

// Window "main". GTK speaks in logical pixels with a whole scale factor; the front end in physical
// ones. Everything here runs on the main thread.
class MainWindow final : public WindowControl, public commands::CallerWindow {
public:
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<WindowEvents> events;

    void minimize() override {
        if (window) gtk_window_iconify(window);
    }
    void maximize() override {
        if (window) gtk_window_maximize(window);
    }
    void unmaximize() override {
        if (window) gtk_window_unmaximize(window);
    }
    void toggle_maximize() override {
        if (!window) return;
        if (gtk_window_is_maximized(window))
            gtk_window_unmaximize(window);
        else
            gtk_window_maximize(window);
    }
    bool is_maximized() override { return window && gtk_window_is_maximized(window); }
    void set_fullscreen(bool on) override {
        if (!window) return;
        if (on)
            gtk_window_fullscreen(window);
        else
            gtk_window_unfullscreen(window);
    }
    void close() override {
        if (window) gtk_window_close(window);
    }
    // Later, from the loop: the page's call that asked for it is answered first.
    void destroy() override {
        if (!window || destroying_) return;
        destroying_ = true;
        g_idle_add(
            [](gpointer p) -> gboolean {
                auto* self = static_cast<MainWindow*>(p);
                if (self->window) gtk_widget_destroy(GTK_WIDGET(self->window));
                return G_SOURCE_REMOVE;
            },
            this);
    }

    double scale_factor() override { return scale(); }
    PhysicalSize inner_size() override {
        int w = 0, h = 0;
        if (window) gtk_window_get_size(window, &w, &h);
        return physical_size(w, h);
    }
    PhysicalSize outer_size() override {
        GdkWindow* gw = gdk_window();
        if (!gw) return inner_size();
        GdkRectangle r{};
        gdk_window_get_frame_extents(gw, &r);
        return physical_size(r.width, r.height);
    }
    PhysicalPosition inner_position() override {
        int x = 0, y = 0;
        if (GdkWindow* gw = gdk_window()) gdk_window_get_origin(gw, &x, &y);
        return {x * scale(), y * scale()};
    }
    // The frame's corner, the same point gtk_window_move places.
    PhysicalPosition outer_position() override {
        int x = 0, y = 0;
        if (window) gtk_window_get_position(window, &x, &y);
        return {x * scale(), y * scale()};
    }
    std::vector<MonitorInfo> monitors() override {
        std::vector<MonitorInfo> out;
        GdkDisplay* d = display();
        for (int i = 0, n = d ? gdk_display_get_n_monitors(d) : 0; i < n; ++i)
            if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(monitor_info(m));
        return out;
    }
    std::optional<MonitorInfo> current_monitor() override {
        GdkDisplay* d = display();
        GdkWindow* gw = gdk_window();
        GdkMonitor* m = d && gw ? gdk_display_get_monitor_at_window(d, gw) : nullptr;
        return m ? std::optional(monitor_info(m)) : std::nullopt;
    }
    std::optional<MonitorInfo> primary_monitor() override {
        GdkDisplay* d = display();
        GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
        return m ? std::optional(monitor_info(m)) : std::nullopt;
    }
    void set_size(const WindowExtent& e) override {
        if (!window) return;
        const double s = e.physical ? scale() : 1;
        gtk_window_resize(window, std::max(1, static_cast<int>(std::lround(e.a / s))),
                          std::max(1, static_cast<int>(std::lround(e.b / s))));
    }
    void set_position(const WindowExtent& e) override {
        if (!window) return;
        const double s = e.physical ? scale() : 1;
        gtk_window_move(window, static_cast<int>(std::lround(e.a / s)), static_cast<int>(std::lround(e.b / s)));
    }

    std::uint32_t add_listener(std::string event) override {
        listeners_.emplace(++next_listener_, std::move(event));
        return next_listener_;
    }
    void remove_listener(std::uint32_t id) override { listeners_.erase(id); }
    // A new or reloaded page starts with no listeners.
    void forget_listeners() { listeners_.clear(); }

    // The window manager's close button: while the page listens, it is told and closes the window
    // itself; a page that does not answer in time is not waited for. True holds the close back.
    bool hold_close() {
        const bool listening = std::any_of(listeners_.begin(), listeners_.end(),
                                           [](const auto& l) { return l.second == kCloseRequestedEvent; });
        if (!listening || destroying_) return false;
        if (close_timer_ == 0)
            close_timer_ = g_timeout_add_seconds(
                kCloseWaitSeconds,
                [](gpointer p) -> gboolean {
                    auto* self = static_cast<MainWindow*>(p);
                    self->close_timer_ = 0;
                    base::log::warn(kDesktopTarget, "the page did not answer the close request; closing the window");
                    if (self->window) gtk_widget_destroy(GTK_WIDGET(self->window));
                    return G_SOURCE_REMOVE;
                },
                this);
        events->emit(kCloseRequestedEvent, "null");
        return true;
    }

    // Every orderly end of the process (the window manager's close, the tray's Quit, a signal to
    // end) goes the close's way: the page saves the open page first and destroys the window,
    // whose end ends the loop.
    void end() {
        if (!window) return gtk_main_quit();
        if (!hold_close()) gtk_widget_destroy(GTK_WIDGET(window));
    }

    // The window is gone: nothing may reach it any more.
    void destroyed() {
        if (close_timer_) g_source_remove(close_timer_);
        close_timer_ = 0;
        destroying_ = true;
        window = nullptr;
        view = nullptr;
    }

    // Called from the command thread; the dialog runs on the main thread.
    std::expected<void, std::string> print() override {
        auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
        auto answer = done->get_future();
        on_main_thread([this, done] {
            if (!view) return done->set_value(std::unexpected(std::string("the window is closed")));
            WebKitPrintOperation* op = webkit_print_operation_new(view);
            webkit_print_operation_run_dialog(op, window);
            g_object_unref(op);
            done->set_value({});
        });
        return answer.get();
    }

private:
    std::map<std::uint32_t, std::string> listeners_;
    std::uint32_t next_listener_ = 0;
    guint close_timer_ = 0;
    bool destroying_ = false;

    int scale() { return window ? std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window))) : 1; }
    GdkWindow* gdk_window() { return window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr; }
    GdkDisplay* display() { return window ? gtk_widget_get_display(GTK_WIDGET(window)) : gdk_display_get_default(); }
    PhysicalSize physical_size(int w, int h) {
        return {static_cast<std::uint32_t>(std::max(0, w * scale())),
                static_cast<std::uint32_t>(std::max(0, h * scale()))};
    }
};

struct Desktop {
    App app;
    std::unique_ptr<CommandHost> host;
    std::shared_ptr<WindowEvents> events;
    std::shared_ptr<MainWindow> main;
    GtkServices services;
    std::unique_ptr<updater::Updater> updater;
    std::unique_ptr<InstanceLock> instance;
    HeldReplies held;  // main thread only

    BuiltinServices builtins() {
        return BuiltinServices{main.get(), &services, &services, &services, &services, updater.get()};
    }
};

// A later start's hand-over: un-minimise and present window "main"; a hidden window stays hidden.
void focus_main_window(Desktop& d, const Handover&) {
    GtkWindow* w = d.main->window;
    if (!w || !d.main->view) return;
    gtk_window_deiconify(w);
    if (gtk_widget_get_visible(GTK_WIDGET(w))) gtk_window_present_with_time(w, GDK_CURRENT_TIME);
}

bool is_our_uri(const char* uri) {
    return uri && std::strncmp(uri, kOrigin, std::strlen(kOrigin)) == 0;
}

void reply_with(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& text) {
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
}

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    JSCContext* ctx = jsc_value_get_context(value);
    if (!is_our_uri(webkit_web_view_get_uri(d->main->view))) {
        reply_with(reply, ctx,
                   ipc_reply_text(commands::Reply::failure("calls are accepted only from the application's pages")));
        return TRUE;
    }
    std::string text;
    if (jsc_value_is_string(value)) {
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        gsize n = 0;
        const char* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
        if (n > kMaxIpcMessageBytes) {
            g_bytes_unref(bytes);
            reply_with(reply, ctx, ipc_reply_text(commands::Reply::failure("request too large")));
            return TRUE;
        }
        text.assign(p ? p : "", n);
        g_bytes_unref(bytes);
    }
    auto req = parse_ipc_message(text);
    if (!req) {
        reply_with(reply, ctx, ipc_reply_text(commands::Reply::failure(req.error())));
        return TRUE;
    }
    if (is_builtin_command(req->cmd)) {
        // Downloads must not hold the window; everything else acts on GTK here.
        if (req->cmd.starts_with("plugin:updater|") && is_granted(req->cmd)) {
            webkit_script_message_reply_ref(reply);
            g_object_ref(ctx);
            std::thread([d, reply, ctx, req = std::move(*req)] {
                auto text = ipc_reply_text(answer_builtin(req.cmd, req.args, d->builtins()));
                on_main_thread([reply, ctx, text] {
                    reply_with(reply, ctx, text);
                    webkit_script_message_reply_unref(reply);
                    g_object_unref(ctx);
                });
            }).detach();
            return TRUE;
        }
        reply_with(reply, ctx, ipc_reply_text(answer_builtin(req->cmd, req->args, d->builtins())));
        return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    auto responder = std::make_shared<commands::Responder>([d, reply, ctx](commands::Reply r) {
        std::string text = ipc_reply_text(std::move(r));
        const bool held = text.size() > kHeldReplyBytes;
        // Written in ASCII here, on the thread that answered, so the window's loop goes on meanwhile.
        if (held) text = ascii_json_text(std::move(text));
        on_main_thread([d, reply, ctx, held, text = std::move(text)]() mutable {
            reply_with(reply, ctx, held ? d->held.hold(std::move(text)) : text);
            webkit_script_message_reply_unref(reply);
            g_object_unref(ctx);
        });
    });
    d->host->call(commands::Invocation{std::move(req->cmd), std::move(req->args), responder, d->main});
    return TRUE;
}

void not_found(WebKitURISchemeRequest* request) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

// A held reply, sent from its own buffer; once sent, the heap its making left free goes back.
void send_held_reply(WebKitURISchemeRequest* request, std::string text) {
    auto* body = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(),
        [](gpointer p) {
            delete static_cast<std::string*>(p);
            ::malloc_trim(0);
        },
        body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(resp, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "application/json");
    // Fetched once: no cache keeps a copy in the page's process.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
    const bool ours = uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0;
    std::string path = uri ? g_uri_get_path(uri) : "/";
    if (uri) g_uri_unref(uri);
    if (path.empty()) path = "/";
    if (ours && path.starts_with(kHeldReplyPath)) {
        // Only the window's own page fetches what was sent to it.
        auto text = webkit_uri_scheme_request_get_web_view(request) == d->main->view
                        ? d->held.take(std::string_view(path).substr(kHeldReplyPath.size()))
                        : std::nullopt;
        if (!text) return not_found(request);
        return send_held_reply(request, std::move(*text));
    }
    std::optional<AssetResponse> asset;
    if (ours) asset = serve_asset(path);
    if (!asset) return not_found(request);
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(resp, asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    if (asset->policy) soup_message_headers_append(headers, "Content-Security-Policy", asset->policy->c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The main frame stays on the application's pages; new windows are not opened.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    if (is_our_uri(uri) || (uri && std::strncmp(uri, "about:", 6) == 0)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The page's alert and confirm as native message dialogs.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    MessageDialog m{"Nuvrel", webkit_script_dialog_get_message(dialog), "info", {"OK"}};
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) m.buttons.push_back("Cancel");
    const std::string chosen = d->services.message(m);
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, chosen == "OK");
    return TRUE;
}

// A web process that dies takes the page with it; show the entry page again.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<MainWindow*>(data)->forget_listeners();
    base::log::error(kDesktopTarget, "web view process ended; reloading the interface");
    webkit_web_view_load_uri(view, std::string(kOrigin).append("index.html").c_str());
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_STARTED) return;
    auto* d = static_cast<Desktop*>(data);
    d->main->forget_listeners();
    d->held.drop();
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    return static_cast<MainWindow*>(data)->hold_close() ? TRUE : FALSE;
}

// The last window closing ends the application.
void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* d = static_cast<Desktop*>(data);
    d->events->attach(nullptr);
    d->services.parent = nullptr;
    d->main->destroyed();
    gtk_main_quit();
}

// WebKit puts some of this process's threads in the real-time class where it may (as root, or
// through the system's real-time broker). One of them spins, yielding, on WebKit's allocator lock
// while its holder, an ordinary thread, waits on the same core: the holder runs again only when
// the kernel lends ordinary threads their share, up to a second later, and the window stalls.
// WebKit's own switch (the one its page process starts with) keeps them ordinary; it is not in
// its public interface, so a WebKit without it is left as it is. Called once the context has
// set up WebKit's main thread, before the view's processes (and their threads) start.
void keep_webkit_threads_ordinary() {
    using Singleton = void* (*)();
    using SetEnabled = void (*)(void*, bool);
    auto singleton = reinterpret_cast<Singleton>(::dlsym(RTLD_DEFAULT, "_ZN3WTF15RealTimeThreads9singletonEv"));
    auto set_enabled = reinterpret_cast<SetEnabled>(::dlsym(RTLD_DEFAULT, "_ZN3WTF15RealTimeThreads10setEnabledEb"));
    if (!singleton || !set_enabled) return;
    set_enabled(singleton(), false);
}

void create_main_window(Desktop& d, const AppContext& ctx, const fs::path& app_data_dir) {
    const auto data_dir = webview_data_dir(app_data_dir);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", (data_dir / "cache").c_str(), nullptr);
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    keep_webkit_threads_ordinary();
    webkit_web_context_register_uri_scheme(web, "nuvrel", on_scheme_request, &d, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web), "nuvrel");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "nuvrel", kWorld);
    g_signal_connect(content, "script-message-with-reply-received::nuvrel", G_CALLBACK(on_ipc_message), &d);
    WebKitUserScript* bridge =
        webkit_user_script_new_for_world(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(web);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), d.main.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &d);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &d);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), ctx.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), ctx.width, ctx.height);
    GdkGeometry hints{};
    hints.min_width = ctx.min_width;
    hints.min_height = ctx.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    // Also holds where no window manager enforces the hints.
    gtk_widget_set_size_request(GTK_WIDGET(view), ctx.min_width, ctx.min_height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), d.main.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), &d);

    d.main->window = GTK_WINDOW(window);
    d.services.parent = GTK_WINDOW(window);
    d.main->view = view;
    d.main->events = d.events;
    d.events->attach(view);
    webkit_web_view_load_uri(view, ctx.url.c_str());
    gtk_widget_show_all(window);
}

#ifdef NUVREL_TEST_BUILD
// Test builds: a FIFO of JSON lines drives the window. {"id":N,"js":BODY} runs BODY as an async
// function in the page's own world; {"id":N,"engine_js":CODE} evaluates CODE in a context of this
// process's own script engine; {"id":N,"fault":"segv"} faults on the main thread, and
// {"id":N,"fault":"overflow"} overflows its stack. Each answer is a
// line {"id":N,"value":...} or {"id":N,"error":"..."} appended to the FIFO's name with ".out".
volatile int g_dive_stop = 0;

[[gnu::noinline]] int dive(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (g_dive_stop) return pad[0];
    return dive(depth + 1) + pad[0];
}

struct PageDriver {
    Desktop* desktop;
    std::string out;
    std::string pending;

    void answer(const nlohmann::json& id, const nlohmann::json& line) {
        nlohmann::json a = line;
        a["id"] = id;
        const std::string text = a.dump() + "\n";
        int fd = ::open(out.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }

    static nlohmann::json value_of(JSCValue* v) {
        if (!v || jsc_value_is_undefined(v)) return nullptr;
        char* json = jsc_value_to_json(v, 0);
        auto out = json ? nlohmann::json::parse(json, nullptr, false) : nlohmann::json();
        g_free(json);
        return out.is_discarded() ? nlohmann::json() : out;
    }

    void run(const std::string& line) {
        auto msg = nlohmann::json::parse(line, nullptr, false);
        if (!msg.is_object()) return;
        const nlohmann::json id = msg.value("id", nlohmann::json());
        if (auto f = msg.find("fault"); f != msg.end()) {
            if (*f == "overflow") dive(0);
            volatile int* volatile nowhere = nullptr;
            *nowhere = 1;
        }
        if (auto e = msg.find("engine_js"); e != msg.end() && e->is_string()) {
            JSCContext* ctx = jsc_context_new();
            const std::string code = *e;
            JSCValue* v = jsc_context_evaluate(ctx, code.c_str(), static_cast<gssize>(code.size()));
            if (JSCException* ex = jsc_context_get_exception(ctx))
                answer(id, {{"error", jsc_exception_get_message(ex)}});
            else
                answer(id, {{"value", value_of(v)}});
            if (v) g_object_unref(v);
            g_object_unref(ctx);
            return;
        }
        auto js = msg.find("js");
        if (js == msg.end() || !js->is_string() || !desktop->main->view) return answer(id, {{"error", "no page"}});
        const std::string body = *js;
        struct Call {
            PageDriver* driver;
            nlohmann::json id;
        };
        webkit_web_view_call_async_javascript_function(
            desktop->main->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer p) {
                std::unique_ptr<Call> call(static_cast<Call*>(p));
                GError* err = nullptr;
                JSCValue* v =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
                if (!v) {
                    call->driver->answer(call->id, {{"error", err ? err->message : "failed"}});
                    if (err) g_error_free(err);
                    return;
                }
                call->driver->answer(call->id, {{"value", value_of(v)}});
                g_object_unref(v);
            },
            new Call{this, id});
    }
};

void start_page_driver(Desktop& d, const char* fifo) {
    const int fd = ::open(fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    auto* driver = new PageDriver{&d, std::string(fifo) + ".out", {}};
    GIOChannel* ch = g_io_channel_unix_new(fd);
    g_io_add_watch(
        ch, G_IO_IN,
        [](GIOChannel* ch, GIOCondition, gpointer p) -> gboolean {
            auto* driver = static_cast<PageDriver*>(p);
            char buf[4096];
            const ssize_t n = ::read(g_io_channel_unix_get_fd(ch), buf, sizeof buf);
            if (n > 0) driver->pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = driver->pending.find('\n')) != std::string::npos;) {
                const std::string line = driver->pending.substr(0, nl);
                driver->pending.erase(0, nl + 1);
                driver->run(line);
            }
            return G_SOURCE_CONTINUE;
        },
        driver);
    g_io_channel_unref(ch);
}
#endif

}  // namespace

static int run_window(int argc, char** argv, DesktopStart& start) {
    // Lives until the process ends: the states are never torn down.
    auto events = std::make_shared<WindowEvents>();
    auto* desktop = new Desktop{App::create(App::Options{.events = events}),
                                nullptr,
                                events,
                                std::make_shared<MainWindow>(),
                                {},
                                nullptr,
                                nullptr,
                                {}};

    // The program claimed the instance before loading this module; hand-overs come from now on.
    desktop->instance = std::move(start.instance);
    start.handovers->route_to(
        [desktop](Handover h) { on_main_thread([desktop, h = std::move(h)] { focus_main_window(*desktop, h); }); });
    for (int i = 0; i < argc; ++i) desktop->services.argv.emplace_back(argv[i]);
    desktop->services.before_restart = [desktop] { desktop->instance.reset(); };

    auto app_data = platform::app_data_dir();
    if (app_data) recover_webview_data(*app_data);
#ifdef NUVREL_TEST_BUILD
    // Test builds: events also go to this file, one JSON line each.
    if (const char* f = std::getenv("NUVREL_TEST_EVENTS_FILE"))
        if (auto sink = open_event_log(f)) events->tee(*sink);
#endif
    desktop->host = std::make_unique<CommandHost>(desktop->app);

    const AppContext ctx = context_on_big_stack();

    if (!gtk_init_check(&argc, &argv)) {
        const char* display = std::getenv("DISPLAY");
        const std::string text = fmt::format("cannot open display: {}", display ? display : "");
        std::fprintf(stderr, "Fatal: GTK application failed to start: %s\n", text.c_str());
        record_startup_failure(text);
        return 1;
    }
    if (!app_data) {
        const std::string text = "the local application-data folder is not available: " + app_data.error().to_string();
        std::fprintf(stderr, "Fatal: GTK application failed to start: %s\n", text.c_str());
        record_startup_failure(text);
        return 1;
    }

    create_main_window(*desktop, ctx, *app_data);
    // The script engine puts its fault handlers in with its first context: one made and dropped
    // now, so that the fault log's handler goes in front of them.
    g_object_unref(jsc_context_new());
    arm_fault_log();
#ifdef NUVREL_TEST_BUILD
    if (const char* f = std::getenv("NUVREL_TEST_PAGE_DRIVER")) start_page_driver(*desktop, f);
#endif
    // The updater first, from the build's own settings.
    auto update_config = updater::release_config();
    desktop->services.executable = update_config.executable;
    desktop->updater = std::make_unique<updater::Updater>(std::move(update_config));
    SetupFolders folders{*app_data, std::nullopt, {}, {}};
    folders.build_tray = [desktop] {
        return build_tray(TrayActions{
            .open =
                [desktop] {
                    GtkWindow* w = desktop->main->window;
                    if (!w) return;
                    gtk_widget_show(GTK_WIDGET(w));
                    gtk_window_deiconify(w);
                    gtk_window_present_with_time(w, GDK_CURRENT_TIME);
                },
            .lock = [desktop] { desktop->events->emit("vault-lock-requested", "null"); },
            .quit = [desktop] { desktop->main->end(); },
        });
    };
    folders.spawn_local_api = [app = desktop->app](std::uint16_t port) {
        app.runtime().spawn([app, port] {
            auto r = app.state<commands::LocalApiState>()->start(make_desktop_host(app), app.runtime(), port);
            if (!r) base::log::error(kDesktopTarget, "Local API auto-start on launch failed: {}", r.error());
        });
    };
    folders.launch_ssh_agent = [app = desktop->app] {
        return ssh_agent::launch_ssh_agent(app.state<ssh_agent::SshAgentState>(), make_desktop_host(app),
                                           app.runtime());
    };
    if (auto c = platform::app_config_dir()) folders.app_config_dir = *c;
    if (auto s = setup_app(folders); !s)
        base::fatal_internal_error("Failed to setup app: error encountered during setup hook: " + s.error());

    // Told to end by the system or the session (logout, shutdown, a terminal closed).
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        g_unix_signal_add(
            sig,
            [](gpointer p) -> gboolean {
                static_cast<MainWindow*>(p)->end();
                return G_SOURCE_CONTINUE;
            },
            desktop->main.get());

    gtk_main();
    // The page's last save is in the pending change: committed before the process ends.
    (void)history::flush_git_batch(*desktop->app.state<history::GitState>());
    // The managed states are never torn down: the process ends with the loop.
    end_process(0);
}

}  // namespace nuvrel::shell

// The program finds the window through this one unmangled name.
extern "C" __attribute__((visibility("default"))) int nuvrel_desktop_main(int argc, char** argv,
                                                                          nuvrel::shell::DesktopStart& start) {
    return nuvrel::shell::run_window(argc, argv, start);
}
