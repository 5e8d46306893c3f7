// What a page route reads of a request besides its path: the query string, a JSON body and
// the If-Match header. The first input line is the query, the second the If-Match value, the
// rest the body.
#include "api/routes/frame.hpp"
#include "api/routes/page_guards.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel::api;
    std::string_view text = nuvrel::fuzz::as_text(data, size);
    auto cut = [&text] {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        return std::string(line);
    };
    Request req;
    req.target = "/api/pages?" + cut();
    const std::string if_match = cut();
    req.body = std::string(text);
    req.content_type = "application/json";

    QueryReader q(req);
    std::optional<std::string> folder, tag;
    q.optional("folder", folder);
    q.optional("tag", tag);
    (void)q.finish();

    std::string title;
    std::optional<std::vector<std::string>> tags;
    (void)json_body(req, [&](const nuvrel::base::json::Value& v) {
        nuvrel::base::json::ObjectReader r(v, "struct CreatePageBody");
        r.required("title", title);
        r.optional("tags", tags);
        return r.finish();
    });

    nuvrel::pages::Page page;
    page.meta.updated_at = nuvrel::base::UtcDateTime::from_unix(1714564800, 500000000);
    auto e = check_if_match(page, if_match);
    nuvrel::fuzz::check(!e || e->status == 412, "If-Match answers 412 or nothing");
    nuvrel::fuzz::check(check_if_match(page, page_etag(page)) == std::nullopt, "the ETag matches itself");
    return 0;
}
