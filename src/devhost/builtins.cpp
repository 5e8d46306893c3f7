/*
 * Supplies the dev host's built-in services, holding clipboard text and opener requests in memory.
 * The first call to builtin_services constructs them and reads the updater's environment
 * variables; later calls return the same objects, so text one command writes can be read by a
 * later one. The clipboard and the opener each guard their state with their own mutex.
 */
#include "devhost/builtins.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "updater/updater.hpp"

namespace nuvrel::devhost {
namespace {

class KeptClipboard final : public shell::ClipboardService {
public:
    std::expected<std::string, std::string> read_text() override {
        std::lock_guard lock(mutex_);
        return text_;
    }
    std::expected<void, std::string> write_text(const std::string& text) override {
        std::lock_guard lock(mutex_);
        text_ = text;
        return {};
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// Keeps what it was asked to open and says so on standard error; opens nothing.
class KeptOpener final : public shell::OpenerService {
public:
    std::expected<void, std::string> open_url(const std::string& url) override { return keep("url", url); }
    std::expected<void, std::string> reveal(const std::string& path) override { return keep("reveal", path); }

private:
    // The lock spans both the append and the print, so lines on standard error come in the order
    // of kept_.
    std::expected<void, std::string> keep(const char* what, const std::string& s) {
        std::lock_guard lock(mutex_);
        kept_.push_back(s);
        std::fprintf(stderr, "[devhost] opener %s %s\n", what, s.c_str());
        return {};
    }
    std::mutex mutex_;
    std::vector<std::string> kept_;
};

// A variable set to an empty string counts as set and yields that, not the fallback.
std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

// NUVREL_TEST_UPDATE_ENDPOINT, _PUBKEY, _CA (a CA file to trust) and _TARGET (the file an
// installation replaces); without _TARGET an installation has nothing to replace.
updater::UpdaterConfig devhost_update_config() {
    auto c = updater::release_config();
    c.endpoint = env_or("NUVREL_TEST_UPDATE_ENDPOINT", c.endpoint);
    c.pubkey = env_or("NUVREL_TEST_UPDATE_PUBKEY", c.pubkey);
    if (const char* ca = std::getenv("NUVREL_TEST_UPDATE_CA")) c.ca_file = ca;
    // Unlike the endpoint and the key, this drops the release value when the variable is unset.
    c.executable = env_or("NUVREL_TEST_UPDATE_TARGET", "");
    return c;
}

}  // namespace

const shell::BuiltinServices& builtin_services() {
    static KeptClipboard clipboard;
    static KeptOpener opener;
    static updater::Updater updater(devhost_update_config());
    // The values are positional, so their order must follow BuiltinServices; the pointers stay
    // valid after return because the services are static too.
    static const shell::BuiltinServices s{nullptr, nullptr, &clipboard, &opener, nullptr, &updater};
    return s;
}

}  // namespace nuvrel::devhost
