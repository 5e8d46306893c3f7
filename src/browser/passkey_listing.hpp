#pragma once
// A passkey as the listings show it, the local API's and the window's alike; the private parts
// stay out.
#include "base/json_fields.hpp"

namespace nuvrel::browser {

// P: StoredPasskey or PasskeyEntry.
template <class P>
constexpr base::json::Record kPasskeyListed{
    base::json::field("page_path", &P::page_path),
    base::json::field("label", &P::label),
    base::json::field("rp_id", &P::rp_id),
    base::json::field("rp_name", &P::rp_name),
    base::json::field("credential_id", &P::credential_id),
    base::json::field("user_name", &P::user_name),
    base::json::field("user_display_name", &P::user_display_name),
    base::json::field("created", &P::created),
    base::json::field("last_used", &P::last_used),
};

}  // namespace nuvrel::browser
