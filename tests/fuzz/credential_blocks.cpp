// The block locator of the audits and the credential reader of the health scan over any body.
#include <algorithm>

#include "base/utf8.hpp"
#include "fuzz_input.hpp"
#include "pages/located_blocks.hpp"
#include "pages/secret.hpp"
#include "utilities/password_health.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    const auto body = fuzz::as_text(data, size);
    const auto located = pages::locate_secret_blocks(body);
    const auto labels = pages::list_secret_labels(body);
    // Not an equality: an opening line may be listed without a block being located for it.
    fuzz::check(located.size() <= labels.size(), "every located block has an opening line");
    for (std::size_t i = 0; i < located.size(); ++i) {
        // Searched by value, as the two lists can differ in length and an index in one need not
        // match the other.
        fuzz::check(std::ranges::find(labels, located[i].label) != labels.end(), "located labels are listed");
        fuzz::check(!(located[i].empty && located[i].encrypted), "empty and sealed exclude each other");
        // With three blocks, indexes 0 and 1 must be closed; only index 2 may lack its end.
        fuzz::check(located[i].closed || i + 1 == located.size(), "only the last block can be unclosed");
    }
    for (const auto& f : utilities::extract_credentials(body)) {
        // Trimming again must change nothing; emptiness is tested apart because an empty value
        // would pass that comparison.
        fuzz::check(!f.value.empty() && base::utf8::trim(f.value.view()) == f.value.view(), "values are trimmed");
        fuzz::check(f.key == "value" || utilities::is_credential_key(f.key), "only credential keys");
    }
    return 0;
}
