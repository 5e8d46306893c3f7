#pragma once
// The replies of page reads by path for Notes clients, kept for the open vault with the stamp of
// the file each was made from: a read whose file has that stamp still is answered with the kept
// bytes, without the read, the parse or the reply's making. Only a redacted reply is kept, never
// one that holds a secret's plaintext. Held in the vault state's key-bound cell, so a lock, a key
// lock or another vault's unlock lets go of all of them at once.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/host.hpp"
#include "api/http.hpp"
#include "base/file_stamp.hpp"
#include "vault/vault_state.hpp"

namespace nuvrel::api {

struct KeptPageReply {
    base::FileStamp stamp;    // of the file the reply was made from, before it was read
    std::string page_folder;  // the front matter's folder, which the namespace check judges
    Response reply;
};

// Whether a file whose stamp was taken before a read begun at `read_began_ns` (CLOCK_REALTIME) is
// old enough for its reply to be kept: its last change and its contents' lie at least 3 s back,
// beyond the step of the coarsest file system, so no later change in the same tick can leave the
// stamp as it was.
bool settled_for_keeping(const base::FileStamp& stamp, std::int64_t read_began_ns) noexcept;
// The clock a page read begins by (CLOCK_REALTIME, ns).
std::int64_t kept_reply_clock_ns() noexcept;
// Test builds only: that clock runs `ahead_ns` ahead, so a page just written counts as settled.
void set_kept_reply_clock_ahead_for_test(std::int64_t ahead_ns) noexcept;

class KeptPageReplies final : public vault::KeyBound {
public:
    static constexpr std::size_t kBudgetBytes = 32u << 20;
    static constexpr std::size_t kLargestReply = 256u << 10;

    // The kept reply of the page at `path` in the vault folder `vault`; null when none is kept.
    std::shared_ptr<const KeptPageReply> find(std::string_view vault, std::string_view path);
    // Keeps `kept` for `path` when its stamp is settled for a read begun at `read_began_ns`, its
    // file system's stamps are its own (`own_stamps`: asked once for each device) and its reply is
    // small enough; the oldest replies not asked for since they were last passed go to make room.
    // Replies of another vault folder are let go first.
    template <class OwnStamps>
    void keep(std::string_view vault, std::string_view path, KeptPageReply kept, std::int64_t read_began_ns,
              OwnStamps&& own_stamps) {
        if (!settled_for_keeping(kept.stamp, read_began_ns) || kept.reply.body.size() > kLargestReply) return;
        std::optional<bool> own = known_device(kept.stamp.dev);
        if (!own) own = learn_device(kept.stamp.dev, own_stamps());
        if (*own) store(vault, path, std::move(kept));
    }
    void forget(std::string_view path);
    void dropped() noexcept override;

    std::size_t kept_bytes();
    std::size_t kept_count();

private:
    // Not noexcept, so the map keeps each key's hash: a lookup then hashes no other key of the bucket.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Slot {
        std::shared_ptr<const KeptPageReply> kept;
        std::size_t bytes = 0;
        bool asked = false;  // since the sweep last passed it
        std::list<std::string>::iterator order;
    };

    // Whether the device's stamps are its own, where it was asked.
    std::optional<bool> known_device(dev_t dev);
    // The answer for the device, the first one given where two were.
    bool learn_device(dev_t dev, bool own);
    std::optional<bool> known_device_locked(dev_t dev) const;
    void store(std::string_view vault, std::string_view path, KeptPageReply kept);
    void erase(std::unordered_map<std::string, Slot, Hash, std::equal_to<>>::iterator it);

    std::mutex mu_;
    bool dropped_ = false;
    std::string vault_;
    std::unordered_map<std::string, Slot, Hash, std::equal_to<>> slots_;
    std::list<std::string> order_;  // oldest first; the sweep goes from the front
    std::size_t bytes_ = 0;
    std::vector<std::pair<dev_t, bool>> devices_;  // whether each device's stamps are its own
};

// The kept replies of the open vault, held for this thread while the cell is unchanged; null
// when the cell is poisoned. Valid until this thread's next call.
KeptPageReplies* kept_page_replies(vault::VaultState& state);
// After a write of ours to the page at `path`: its kept reply goes, though the stamp would tell.
void forget_kept_page_reply(ApiHost& host, std::string_view path);

}  // namespace nuvrel::api
