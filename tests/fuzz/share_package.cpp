// What the sharing service hands back: share packages, check replies, error bodies; and the
// share references and page texts the sharing commands take apart.
#include "fuzz_input.hpp"
#include "sharing/content.hpp"
#include "sharing/package.hpp"
#include "sharing/service.hpp"

// Each reader gets the whole input independently, so a text refused as a package is still tried as
// a check reply, a share reference and a page body. For packages and check replies the test is
// that writing, reading and writing again gives the same text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    const std::string_view text = fuzz::as_text(data, size);

    if (auto p = sharing::read_package(text)) {
        // What is written reads back as the same package.
        const std::string out = sharing::package_json(*p);
        auto again = sharing::read_package(out);
        fuzz::check(again.has_value(), "a written package reads back");
        // The two written texts are compared, not the input with the output, so an input may
        // differ from the written form in spacing and still pass.
        fuzz::check(sharing::package_json(*again) == out, "a package reads back unchanged");
        (void)sharing::preview_json("id", *p);
    }
    if (auto c = sharing::read_check_response(text)) {
        const std::string out = sharing::check_response_json(*c);
        auto again = sharing::read_check_response(out);
        fuzz::check(again && sharing::check_response_json(*again) == out, "a check reply reads back unchanged");
    }
    (void)sharing::status_failure_text(599, text);
    // The id taken out of the reference is checked, not the text itself, which need not be a bare
    // id.
    if (auto ref = sharing::validate_share_id(text))
        fuzz::check(sharing::is_valid_share_id(ref->id), "a reference gives a valid id");
    const std::string shared = sharing::page_share_content(text);
    fuzz::check(shared.size() <= text.size(), "a replaced embed is shorter than the embed");
    // The label is fixed, so only bodies in which a "Mail" block is found get this far; the fields
    // read from it are composed into a new body under the same label.
    if (auto body = sharing::find_shared_secret_body(text, "Mail")) {
        const auto fields = sharing::parse_shared_secret_fields(*body);
        if (auto composed = sharing::compose_secret_body("Mail", fields))
            fuzz::check(composed->view().starts_with("# Mail\n\n:::secret[Mail]\n"), "the block opens its body");
    }
    return 0;
}
