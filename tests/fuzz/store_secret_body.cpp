// The body of POST /api/secrets as the route reads it, then what the route makes of the fields
// without touching a vault: the references and the autofill advice.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "api/autofill_warnings.hpp"
#include "api/routes/secrets.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace nuvrel;
using J = nlohmann::ordered_json;

std::size_t count(std::string_view s, char c) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), c));
}

// The same body in its array form, when the strings make valid JSON text again.
std::optional<std::string> as_array(const api::StoreSecretBody& b) {
    J fields = J::object();
    for (const auto& [name, value] : b.fields) fields[name] = std::string(value.view());
    try {
        return J::array({b.service, b.label, fields, b.tags, b.agent_ns}).dump();
    } catch (const J::exception&) {
        return std::nullopt;
    }
}

std::optional<api::StoreSecretBody> read(std::string body) {
    api::Request req;
    req.method = "POST";
    req.target = "/api/secrets";
    req.content_type = "application/json";
    req.body = std::move(body);
    std::optional<api::StoreSecretBody> out;
    auto ok = api::json_body(req, [&out](const base::json::Value& v) -> std::expected<void, base::json::JsonError> {
        auto b = api::read_store_secret_body(v);
        if (!b) return std::unexpected(b.error());
        out = std::move(*b);
        return {};
    });
    if (ok) return out;
    // Trailing text is refused after the value was read: the route then drops what it read.
    fuzz::check(ok.error().status == 400 || ok.error().status == 422, "a refused body is 400 or 422");
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto body = read(std::string(fuzz::as_text(data, size)));
    if (!body) return 0;

    if (auto again = as_array(*body)) {
        auto back = read(*again);
        fuzz::check(back.has_value(), "the array form of an accepted body is accepted");
        if (!back) return 0;
        fuzz::check(back->service == body->service && back->label == body->label && back->tags == body->tags &&
                        back->agent_ns == body->agent_ns && back->fields.size() == body->fields.size(),
                    "the array form reads as the object form");
        for (auto a = back->fields.begin(), b = body->fields.begin(); a != back->fields.end(); ++a, ++b)
            fuzz::check(a->first == b->first && a->second.view() == b->second.view(), "fields survive the array form");
    }

    // The separators of a reference stay unambiguous whatever the label and the names hold.
    const auto refs = api::build_secret_references(body->fields, "ai/x y.md", body->label);
    fuzz::check(refs.size() == body->fields.size(), "one reference per field");
    for (const auto& [name, ref] : refs) {
        fuzz::check(ref.starts_with("nuvrel://secret/ai/x%20y.md?block="), "the reference names the page");
        fuzz::check(count(ref, '?') == 1 && count(ref, '#') == 1, "one '?' and one '#' per reference");
    }

    std::vector<api::FieldPair> pairs;
    for (const auto& [name, value] : body->fields) pairs.emplace_back(name, value.view());
    for (const auto& w : api::autofill_warnings(pairs)) fuzz::check(!w.empty(), "no empty warning line");
    return 0;
}
