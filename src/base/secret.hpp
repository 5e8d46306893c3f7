#pragma once
// Buffers for passwords, keys and plaintext: zeroed before their memory is released.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::base {

void secure_zero(void* p, std::size_t n) noexcept;

// Constant-time equality; lengths are compared first (their difference is not secret).
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
bool ct_equal(std::string_view a, std::string_view b) noexcept;

template <class T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() noexcept = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_zero(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept {
        return true;
    }
};

// Bytes that are wiped on release (also on every reallocation).
using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// Text that is wiped on release. Short-string storage lives inside the object,
// so the destructor also wipes the object itself.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view s) : s_(s.begin(), s.end()) {}
    SecretString(const SecretString&) = default;
    SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
    SecretString& operator=(const SecretString&) = default;
    SecretString& operator=(SecretString&& o) noexcept {
        if (this != &o) {
            wipe();
            s_ = std::move(o.s_);
            o.wipe();
        }
        return *this;
    }
    ~SecretString() { wipe(); }

    std::string_view view() const noexcept { return {s_.data(), s_.size()}; }
    const char* data() const noexcept { return s_.data(); }
    std::size_t size() const noexcept { return s_.size(); }
    bool empty() const noexcept { return s_.empty(); }
    void append(std::string_view s) { s_.append(s.data(), s.size()); }
    void wipe() noexcept {
        secure_zero(s_.data(), s_.capacity());
        s_.clear();
    }
    bool operator==(const SecretString& o) const noexcept { return ct_equal(view(), o.view()); }

private:
    std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>> s_;
};

inline std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> b) noexcept {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace nuvrel::base
