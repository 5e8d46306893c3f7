// Process start to the first painted frame of window "main" (the splash logo's blue on screen),
// against a minimal WebKitGTK window showing a page of the same size and layout, in the same X
// display and the same run. Run under Xvfb: xvfb-run -a -s "-noreset -screen 0 1600x1000x24" bench_startup
// Prints the medians and their ratio (target: at most 1.5).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kX = 570, kY = 340;          // inside the logo while the window is 1200x800 at 0,0
constexpr unsigned long kBlue = 0x2A55C4;  // the light theme's logo

// The same layout as the entry page: a 96x96 logo, title and version, centred.
constexpr const char* kPeerPage = R"(<!doctype html><html><head><style>
html,body{height:100%;margin:0;background:#f4f5f7;color:#1b1d23;font-family:system-ui,sans-serif}
main{height:100%;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:8px}
.logo{width:96px;height:96px}.logo div{position:relative;left:8px;top:8px;width:80px;height:80px;border-radius:18px;background:#2a55c4}
h1{font-size:28px;font-weight:600;margin:12px 0 0}p{font-size:13px;opacity:.6;margin:0}
</style></head><body><main><div class="logo"><div></div></div><h1>Nuvrel</h1><p>v4.2.0</p></main></body></html>)";

int run_peer(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), "Peer");
    gtk_window_set_default_size(GTK_WINDOW(w), 1200, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(w), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPeerPage, "about:blank");
    gtk_widget_show_all(w);
    gtk_main();
    return 0;
}

// Milliseconds from the spawn until the pixel shows the logo; negative when it never did.
double time_to_paint(Display* dpy, const std::vector<std::string>& cmd) {
    const auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : cmd) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    double ms = -1;
    const Window root = DefaultRootWindow(dpy);
    while (Clock::now() - t0 < std::chrono::seconds(60)) {
        XImage* img = XGetImage(dpy, root, kX, kY, 1, 1, AllPlanes, ZPixmap);
        unsigned long px = img ? XGetPixel(img, 0, 0) & 0xFFFFFF : 0;
        if (img) XDestroyImage(img);
        if (px == kBlue) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // The next start must not see this window's pixels.
    while (true) {
        XImage* img = XGetImage(dpy, root, kX, kY, 1, 1, AllPlanes, ZPixmap);
        unsigned long px = img ? XGetPixel(img, 0, 0) & 0xFFFFFF : 0;
        if (img) XDestroyImage(img);
        if (px != kBlue) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ms;
}

using nuvrel::bench::median;

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--peer") == 0) return run_peer(argc, argv);
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "bench_startup needs an X display (run it under xvfb-run)\n");
        return 2;
    }
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    const std::string app = argc >= 2 ? argv[1] : (std::filesystem::path(self).parent_path() / "nuvrel").string();
    nuvrel::testing::TempDir home("bench-startup");
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    // A runtime folder of its own: runs side by side would else share one window's instance lock,
    // and all but one hand over to it instead of painting.
    const std::filesystem::path runtime = home / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);

    // One start of each first, so neither pays for a cold disk cache alone.
    time_to_paint(dpy, {app});
    time_to_paint(dpy, {self, "--peer"});
    std::vector<double> ours, peer;
    for (int i = 0; i < 5; ++i) {
        ours.push_back(time_to_paint(dpy, {app}));
        peer.push_back(time_to_paint(dpy, {self, "--peer"}));
    }
    if (std::any_of(ours.begin(), ours.end(), [](double d) { return d < 0; }) ||
        std::any_of(peer.begin(), peer.end(), [](double d) { return d < 0; })) {
        std::fprintf(stderr, "a window never painted its logo\n");
        return 1;
    }
    const double a = median(ours), b = median(peer);
    nuvrel::bench::print_result("startup to first paint / minimal WebKitGTK window", a, b, "ms", a / b, true, 1.5);
    XCloseDisplay(dpy);
    return 0;
}
