#include "cli/memory_commands.hpp"

#include "api_client/client.hpp"
#include "cli/shared.hpp"
#include "memory/namespace.hpp"

namespace nuvrel::cli {

namespace {

using api_client::url_encode;
using Result = std::expected<void, std::string>;

Json or_null(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json time_or_null(const std::optional<base::UtcDateTime>& t) {
    return t ? Json(t->to_rfc3339()) : Json(nullptr);
}

Result print_reply(std::expected<Json, std::string> reply) {
    if (!reply) return std::unexpected(reply.error());
    print_json(*reply);
    return {};
}

// Without --ns the namespace is the one resolved for the working folder, name only.
std::expected<std::string, std::string> settle_namespace(const std::optional<std::string>& ns) {
    return url_encode(ns ? *ns : memory::resolve_agent_namespace().ns);
}

}  // namespace

Json memory_inputs_to_json(const std::vector<memory::MemoryInput>& inputs) {
    Json out = Json::array();
    for (const auto& in : inputs) {
        Json meta = nullptr;
        if (in.custom_meta) {
            meta = Json::object();
            for (const auto& [k, v] : *in.custom_meta) meta[k] = v;
        }
        out.push_back(Json{{"title", in.title},
                           {"content", in.content},
                           {"tags", in.tags},
                           {"ttl_hours", in.ttl_hours ? Json(*in.ttl_hours) : Json(nullptr)},
                           {"custom_meta", meta},
                           {"kind", or_null(in.kind)},
                           {"valid_from", time_or_null(in.valid_from)},
                           {"valid_until", time_or_null(in.valid_until)},
                           {"superseded_by", or_null(in.superseded_by)},
                           {"verified_on", time_or_null(in.verified_on)}});
    }
    return out;
}

Result run_memory_command(const cmd::MemoryCommand& command, const ApiAccess& access) {
    return std::visit(
        [&](const auto& c) -> Result {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::MemorySearch>) {
                std::string path = "/api/memory/search?q=" + url_encode(c.query) + "&limit=" + std::to_string(c.limit);
                if (!c.namespaces.empty()) {
                    std::string joined;
                    for (std::size_t i = 0; i < c.namespaces.size(); ++i) joined += (i ? "," : "") + c.namespaces[i];
                    path += "&namespaces=" + url_encode(joined);
                }
                return print_reply(cli_api_get(access, path));
            } else if constexpr (std::is_same_v<T, cmd::MemoryCleanup>) {
                return print_reply(cli_api_post(access, "/api/memory/cleanup", Json::object()));
            } else if constexpr (std::is_same_v<T, cmd::MemoryImport>) {
                return std::unexpected(std::string("memory import is not available in this build"));
            } else {
                auto ns = settle_namespace(c.ns);
                if (!ns) return std::unexpected(ns.error());
                const std::string base = "/api/memory/" + *ns;
                if constexpr (std::is_same_v<T, cmd::MemoryUpsert>) {
                    const std::string content = c.content ? *c.content : read_stdin_text();
                    Json body = {{"title", c.title},
                                 {"content", content},
                                 {"tags", c.tags ? split_comma_list(*c.tags) : std::vector<std::string>{}},
                                 {"ttl_hours", c.ttl ? Json(*c.ttl) : Json(nullptr)},
                                 {"kind", or_null(c.kind)},
                                 {"superseded_by", or_null(c.superseded_by)}};
                    return print_reply(cli_api_send(access, false, base, body, c.if_match));
                } else if constexpr (std::is_same_v<T, cmd::MemoryList>) {
                    return print_reply(cli_api_get(access, c.tag ? base + "?tag=" + url_encode(*c.tag) : base));
                } else {
                    const std::string page = base + "/" + url_encode(c.title);
                    if constexpr (std::is_same_v<T, cmd::MemoryCompact>)
                        return print_reply(cli_api_post(access, page + "/compact", Json{{"keep_sections", c.keep}}));
                    else if constexpr (std::is_same_v<T, cmd::MemoryVerify>)
                        return print_reply(cli_api_post(access, page + "/verify", Json::object()));
                    else if constexpr (std::is_same_v<T, cmd::MemoryAppend>) {
                        const std::string text = c.text ? *c.text : read_stdin_text();
                        return print_reply(
                            cli_api_send(access, true, page + "/append", Json{{"text", text}}, c.if_match));
                    } else if constexpr (std::is_same_v<T, cmd::MemoryRead>)
                        return print_reply(cli_api_get(access, page));
                    else
                        return print_reply(cli_api_delete(access, page));
                }
            }
        },
        command);
}

}  // namespace nuvrel::cli
