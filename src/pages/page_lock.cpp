#include "pages/page_lock.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "pages/page_ops.hpp"

namespace nuvrel::pages {
namespace fs = std::filesystem;

struct PageLock::Entry {
    std::string key;
    std::recursive_mutex mutex;
};

namespace {

// Entries are held only by the locks that use them; the last one out takes its key away, so
// the map holds the pages being written now, not every page ever written.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<PageLock::Entry>> entries;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: locks may outlive static teardown
    return *r;
}

std::shared_ptr<PageLock::Entry> entry_for(std::string key) {
    auto& r = registry();
    std::lock_guard hold(r.mutex);
    auto& slot = r.entries[key];
    if (auto live = slot.lock()) return live;
    std::shared_ptr<PageLock::Entry> fresh(new PageLock::Entry{key, {}}, [](PageLock::Entry* e) {
        {
            auto& reg = registry();
            std::lock_guard again(reg.mutex);
            // A newer entry of the same key may have taken the slot meanwhile: it stays.
            if (auto it = reg.entries.find(e->key); it != reg.entries.end() && it->second.expired())
                reg.entries.erase(it);
        }
        delete e;
    });
    slot = fresh;
    return fresh;
}

}  // namespace

fs::path page_lock_key(const fs::path& file) {
    std::error_code ec;
    fs::path abs = fs::absolute(file, ec);
    if (ec) abs = file;
    fs::path real = fs::canonical(abs, ec);
    if (!ec) return real;
    real = fs::weakly_canonical(abs, ec);
    if (!ec) return real;
    return abs.lexically_normal();
}

PageLock& PageLock::operator=(PageLock&& other) noexcept {
    if (this != &other) {
        release();
        held_ = std::move(other.held_);
        other.held_.clear();
    }
    return *this;
}

PageLock::~PageLock() {
    release();
}

void PageLock::add(const fs::path& file) {
    auto entry = entry_for(page_lock_key(file).string());
    entry->mutex.lock();
    held_.push_back(std::move(entry));
}

void PageLock::release() noexcept {
    while (!held_.empty()) {
        held_.back()->mutex.unlock();
        held_.pop_back();
    }
}

PageLock lock_page_file(const fs::path& file) {
    PageLock lock;
    lock.add(file);
    return lock;
}

PageLock lock_page_files(const fs::path& a, const fs::path& b) {
    fs::path first = page_lock_key(a);
    fs::path second = page_lock_key(b);
    if (second < first) std::swap(first, second);
    PageLock lock;
    lock.add(first);
    if (second != first) lock.add(second);
    return lock;
}

PageLock lock_page(const fs::path& vault_dir, std::string_view page_path) {
    auto file = resolve_page_path(vault_dir, page_path);
    if (!file) return {};
    return lock_page_file(*file);
}

std::size_t live_page_locks() {
    auto& r = registry();
    std::lock_guard hold(r.mutex);
    return r.entries.size();
}

}  // namespace nuvrel::pages
