/*
 * Keeps finished page replies in memory for one vault at a time, within a byte budget. The slots,
 * their order list and the byte count change together under one mutex, and each slot holds an
 * iterator to its own place in the order. Replies are handed out as shared pointers, so one that
 * is evicted stays valid for whoever still holds it. Each thread remembers the store it last
 * looked up and asks again once the version of the key-bound cell changes.
 */
#include "api/routes/kept_page_replies.hpp"

#include <algorithm>
#include <atomic>

#include "nuvrel_test_build.hpp"

namespace nuvrel::api {
namespace {

constexpr std::int64_t kSettledNs = 3'000'000'000;
#ifdef NUVREL_TEST_BUILD
std::atomic<std::int64_t> g_clock_ahead{0};
#endif
// What a slot costs beside its bytes: the map's node, the order's, the record and its counts.
constexpr std::size_t kSlotOverhead = 256;

std::size_t bytes_of(std::string_view path, const KeptPageReply& k) {
    // The path counts twice because both the map and the order list hold it. A path of 10 bytes, a
    // folder of 4, a body of 1000 and a content type of 9 without headers cost 256 + 20 + 4 + 1000
    // + 9 = 1289.
    std::size_t n = kSlotOverhead + 2 * path.size() + k.page_folder.size() + k.reply.body.size();
    if (k.reply.content_type) n += k.reply.content_type->size();
    for (const auto& [name, value] : k.reply.headers) n += name.size() + value.size();
    return n;
}

}  // namespace

bool settled_for_keeping(const base::FileStamp& stamp, std::int64_t read_began_ns) noexcept {
    // The later stamp counts, as ctime moves even when a program sets mtime back. With mtime 10 s
    // and ctime 12 s, a read begun at 14.9 s is too early and one at 15 s is settled. A stamp in
    // the future gives a negative gap and is not settled.
    return read_began_ns - std::max(stamp.mtime_ns, stamp.ctime_ns) >= kSettledNs;
}

std::int64_t kept_reply_clock_ns() noexcept {
#ifdef NUVREL_TEST_BUILD
    return base::file_stamp_clock_ns() + g_clock_ahead.load(std::memory_order_relaxed);
#else
    return base::file_stamp_clock_ns();
#endif
}

#ifdef NUVREL_TEST_BUILD
void set_kept_reply_clock_ahead_for_test(std::int64_t ahead_ns) noexcept {
    g_clock_ahead.store(ahead_ns, std::memory_order_relaxed);
}
#endif

std::shared_ptr<const KeptPageReply> KeptPageReplies::find(std::string_view vault, std::string_view path) {
    std::lock_guard lk(mu_);
    if (vault != vault_) return nullptr;
    auto it = slots_.find(path);
    if (it == slots_.end()) return nullptr;
    // Marks the slot for the sweep in store, which then passes it over once.
    it->second.asked = true;
    return it->second.kept;
}

void KeptPageReplies::forget(std::string_view path) {
    std::lock_guard lk(mu_);
    if (auto it = slots_.find(path); it != slots_.end()) erase(it);
}

// Empties the store for good: the flag makes later calls of store return without effect, so a
// request still under way cannot fill it again.
void KeptPageReplies::dropped() noexcept {
    std::lock_guard lk(mu_);
    dropped_ = true;
    slots_.clear();
    order_.clear();
    bytes_ = 0;
}

std::size_t KeptPageReplies::kept_bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
}

std::size_t KeptPageReplies::kept_count() {
    std::lock_guard lk(mu_);
    return slots_.size();
}

// The caller must hold mu_; the mutex is not taken here because learn_device already has it.
std::optional<bool> KeptPageReplies::known_device_locked(dev_t dev) const {
    for (const auto& [d, own] : devices_)
        if (d == dev) return own;
    return std::nullopt;
}

std::optional<bool> KeptPageReplies::known_device(dev_t dev) {
    std::lock_guard lk(mu_);
    return known_device_locked(dev);
}

bool KeptPageReplies::learn_device(dev_t dev, bool own) {
    std::lock_guard lk(mu_);
    // The first answer for a device stands. Threads that worked it out at the same time all get
    // that one back, even if their own differed.
    if (auto known = known_device_locked(dev)) return *known;
    devices_.emplace_back(dev, own);
    return own;
}

// The caller must hold mu_. The order entry goes first, as its iterator lives in the slot that the
// last line destroys.
void KeptPageReplies::erase(std::unordered_map<std::string, Slot, Hash, std::equal_to<>>::iterator it) {
    bytes_ -= it->second.bytes;
    order_.erase(it->second.order);
    slots_.erase(it);
}

void KeptPageReplies::store(std::string_view vault, std::string_view path, KeptPageReply kept) {
    // Measured before the next line moves the reply away, and both are done before the lock to
    // keep it short.
    const std::size_t bytes = bytes_of(path, kept);
    auto record = std::make_shared<const KeptPageReply>(std::move(kept));
    // Whatever the store lets go of is freed after the lock.
    std::vector<std::shared_ptr<const KeptPageReply>> released;
    // Locked after `released` was declared: locals are destroyed in reverse, so the mutex is free
    // before the old replies are.
    std::lock_guard lk(mu_);
    if (dropped_) return;
    if (vault != vault_) {
        for (auto& [p, slot] : slots_) released.push_back(std::move(slot.kept));
        slots_.clear();
        order_.clear();
        bytes_ = 0;
        vault_ = std::string(vault);
    }
    // The old reply for this path goes before the budget is tested, so that its bytes are not
    // counted beside the new ones.
    if (auto it = slots_.find(path); it != slots_.end()) {
        released.push_back(std::move(it->second.kept));
        erase(it);
    }
    // Second chance: a reply asked for since the sweep last passed it goes to the back once.
    while (!order_.empty() && bytes_ + bytes > kBudgetBytes) {
        auto it = slots_.find(order_.front());
        // With A asked for and B not, A loses its mark and moves behind B, B is released, and A
        // follows if room is still short. No mark can be set while the lock is held, so the sweep
        // ends.
        if (it->second.asked) {
            it->second.asked = false;
            // splice moves the list node itself, so the iterator kept in the slot stays valid.
            order_.splice(order_.end(), order_, order_.begin());
            continue;
        }
        released.push_back(std::move(it->second.kept));
        erase(it);
    }
    // The order entry must exist before the slot is built, since std::prev(order_.end()) has to
    // point at it.
    order_.emplace_back(path);
    Slot slot{std::move(record), bytes, false, std::prev(order_.end())};
    slots_.emplace(std::string(path), std::move(slot));
    bytes_ += bytes;
}

// The pointer is kept alive by this thread's own shared_ptr, until a later call here replaces it;
// use it at once and do not pass it to another thread.
KeptPageReplies* kept_page_replies(vault::VaultState& state) {
    thread_local base::GuardedVersion version;
    thread_local std::shared_ptr<KeptPageReplies> kept;
    // Read before the cell: a drop after it changes the version, so this thread looks again.
    const base::GuardedVersion now = state.key_bound->version();
    if (kept && now == version) return kept.get();
    kept = vault::key_bound_of<KeptPageReplies>(*state.key_bound);
    version = now;
    return kept.get();
}

void forget_kept_page_reply(ApiHost& host, std::string_view path) {
    if (auto state = host.vault_state())
        if (auto* kept = kept_page_replies(*state)) kept->forget(path);
}

}  // namespace nuvrel::api
