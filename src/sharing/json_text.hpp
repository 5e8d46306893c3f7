#pragma once
// Compact JSON written straight into wiped storage, members in the order they are written:
// the payloads carry secrets, which must not linger in a library's intermediate values.
// Non-ASCII text stays as it is; only the quote, the backslash and control characters are escaped.
#include <string_view>

#include "base/json_fields.hpp"
#include "base/secret.hpp"

namespace nuvrel::sharing {

class JsonText {
public:
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k) {
        string(k);
        out_.append(":");
        after_key_ = true;
    }
    void string(std::string_view s);
    void raw(std::string_view token) {
        separate();
        out_.append(token);
    }
    std::string_view view() const noexcept { return out_.view(); }
    base::SecretString take() { return std::move(out_); }

private:
    void separate() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (need_comma_) out_.append(",");
        need_comma_ = true;
    }
    void open(char c) {
        separate();
        out_.append(std::string_view(&c, 1));
        need_comma_ = false;
    }
    void close(char c) {
        out_.append(std::string_view(&c, 1));
        need_comma_ = true;
    }
    base::SecretString out_;
    bool need_comma_ = false;
    bool after_key_ = false;
};

// A record whose fields are all text, written through its table (a base::json::Record): an empty
// optional field as null, or left out where its presence is SkipEmpty.
template <class R, class T>
void write_text_record(JsonText& out, const R& record, const T& value) {
    out.begin_object();
    record.each(value, [&out](std::string_view name, base::json::Presence presence, const auto& member) {
        if constexpr (requires { member.has_value(); }) {
            if (!member && presence == base::json::Presence::SkipEmpty) return;
            out.key(name);
            if (member)
                out.string(*member);
            else
                out.raw("null");
        } else {
            out.key(name);
            out.string(member);
        }
    });
    out.end_object();
}

}  // namespace nuvrel::sharing
