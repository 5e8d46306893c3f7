/*
 * Turns a parsed memory subcommand into a call on the application's `/api/memory` routes, with
 * run_memory_command as the entry that dispatches on the variant's type. Search and cleanup go to
 * fixed routes, and import has a local pipeline of its own that ends in one bulk post. The
 * remaining commands first settle a namespace, which becomes part of the request path. Errors
 * travel back as strings in the result, and nothing is kept between calls.
 */
#include "cli/memory_commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "api_client/client.hpp"
#include "base/expected.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "cli/shared.hpp"
#include "memory/import.hpp"
#include "memory/namespace.hpp"

namespace nuvrel::cli {

namespace {

using api_client::url_encode;
using Result = std::expected<void, std::string>;

// Only a missing value becomes null: an option given as an empty string is still sent as "".
Json or_null(const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Follows the null rule of or_null; a present time goes out as RFC 3339 text, because JSON has no
// date type.
Json time_or_null(const std::optional<base::UtcDateTime>& t) {
    return t ? Json(t->to_rfc3339()) : Json(nullptr);
}

// Without --ns the namespace is the one resolved for the working folder, name only.
std::expected<std::string, std::string> settle_namespace(const std::optional<std::string>& ns) {
    // The result is already encoded for a URL, so callers join it into a path as it stands and
    // must not encode it again.
    return url_encode(ns ? *ns : memory::resolve_agent_namespace().ns);
}

// Makes the same choice as settle_namespace but leaves the name unencoded, because run_import
// shows it to the user and encodes it only for the request.
std::string namespace_name(const std::optional<std::string>& ns) {
    return ns ? *ns : memory::resolve_agent_namespace().ns;
}

// Writes by length, so text holding a NUL byte is not cut short.
void print_text(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Every file is read and converted before anything is sent, so a failure writes nothing.
Result run_import(const cmd::MemoryImport& c, const Session& access) {
    namespace fs = std::filesystem;
    // The source name is settled first, so a misspelt --from is reported before the path is looked
    // at.
    auto source = parse_import_source(c.from);
    NUVREL_CHECK(source);
    const std::string ns = namespace_name(c.ns);
    std::vector<fs::path> files;
    std::error_code ec;
    // With an error_code a path that cannot be examined counts as "not a directory" and takes the
    // single-file branch, where reading it reports the failure.
    if (fs::is_directory(c.path, ec)) {
        if (*source != memory::ImportSource::CursorRules)
            return std::unexpected(std::string("a directory is only accepted for --from cursor-rules"));
        fs::directory_iterator listing(c.path, ec);
        if (ec) return std::unexpected(read_error_message(c.path, base::IoError::from_error_code(ec)));
        files = list_mdc_files(std::move(listing));
        // Directory iteration has no defined order; sorting makes the files convert in the same
        // order on every run.
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(c.path);
    }
    std::vector<memory::ImportedMemory> records;
    for (const auto& f : files) {
        auto text = base::read_file(f);
        if (!text) return std::unexpected(read_error_message(f, text.error()));
        // One bad file ends the whole import, even when the files before it converted well.
        if (!base::utf8::is_valid(*text))
            return std::unexpected(read_error_message(f, base::IoError::other("stream did not contain valid UTF-8")));
        auto got = memory::import_memories(*source, *text, base::utf8::lossy(f.filename().native()));
        if (!got) return std::unexpected(prefix_with_path(f, got.error()));
        for (auto& r : *got) records.push_back(std::move(r));
    }
    const auto inputs = memory::build_memory_inputs(records);
    // Tests the built inputs and not the file list: files that yield no memories end as a success,
    // with no request sent.
    if (inputs.empty()) {
        print_text("Nothing to import.\n");
        return {};
    }
    // Placed after reading and conversion, so a dry run reports the same file errors as a real
    // import, and before the post, so it sends nothing.
    if (c.dry_run) {
        std::string out = fmt::format("Would write {} memories to '{}':\n", inputs.size(), ns);
        for (const auto& in : inputs) out += fmt::format("  {}  [{}]\n", in.title, fmt::join(in.tags, ", "));
        print_text(out);
        return {};
    }
    auto encoded = url_encode(ns);
    auto reply =
        cli_api_post(access, "/api/memory/" + encoded + "/bulk", Json{{"memories", memory_inputs_to_json(inputs)}});
    NUVREL_CHECK(reply);
    // The count shown is the length of the reply when that is an array, else the number of records
    // sent: with 5 sent and an array of 4 returned, it prints 4.
    const std::size_t n = reply->is_array() ? reply->size() : inputs.size();
    print_text(fmt::format("Imported {} memories into '{}'.\n", n, ns));
    return {};
}

}  // namespace

std::expected<memory::ImportSource, std::string> parse_import_source(std::string_view from) {
    std::string name(from);
    // Lowers A to Z by hand, so the outcome does not depend on the locale and the bytes of
    // non-ASCII characters stay as they are.
    for (char& ch : name)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    using S = memory::ImportSource;
    // Several spellings may share a source, and the whole word must match: "Claude.MD" is lowered
    // to "claude.md" and gives ClaudeMd. The error below lists one spelling per source, so a new
    // source has to be added there too.
    static constexpr std::pair<std::string_view, S> kNames[] = {
        {"mem0", S::Mem0},
        {"letta", S::Letta},
        {"memgpt", S::Letta},
        {"zep", S::Zep},
        {"claude-md", S::ClaudeMd},
        {"claude.md", S::ClaudeMd},
        {"claude", S::ClaudeMd},
        {"cursor-rules", S::CursorRules},
        {"cursorrules", S::CursorRules},
        {"cursor", S::CursorRules},
    };
    for (const auto& [n, s] : kNames)
        if (n == name) return s;
    return std::unexpected(fmt::format("unknown source '{}'; one of mem0, letta, zep, claude-md, cursor-rules", name));
}

Json memory_inputs_to_json(const std::vector<memory::MemoryInput>& inputs) {
    Json out = Json::array();
    for (const auto& in : inputs) {
        // Null means that no metadata was set; a map that is present but empty goes out as {}.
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

Result run_memory_command(const cmd::MemoryCommand& command, const Session& access) {
    // The visitor is compiled once per alternative. Search, cleanup and import are taken out first
    // because the last branch reads c.ns. A type added to the variant without a branch here stops
    // the build, at a missing member or at the static_assert, and is never skipped at run time.
    return std::visit(
        [&](const auto& c) -> Result {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::MemorySearch>) {
                std::string path = "/api/memory/search?q=" + url_encode(c.query) + "&limit=" + std::to_string(c.limit);
                if (!c.namespaces.empty()) {
                    std::string joined;
                    // The names are joined with commas first and then encoded as one value, so a
                    // and b travel as a single parameter.
                    for (std::size_t i = 0; i < c.namespaces.size(); ++i) joined += (i ? "," : "") + c.namespaces[i];
                    path += "&namespaces=" + url_encode(joined);
                }
                return print_reply(cli_api_get(access, path));
            } else if constexpr (std::is_same_v<T, cmd::MemoryCleanup>) {
                return print_reply(cli_api_post(access, "/api/memory/cleanup", Json::object()));
            } else if constexpr (std::is_same_v<T, cmd::MemoryImport>) {
                return run_import(c, access);
            } else {
                auto ns = settle_namespace(c.ns);
                NUVREL_CHECK(ns);
                const std::string base = "/api/memory/" + *ns;
                if constexpr (std::is_same_v<T, cmd::MemoryUpsert>) {
                    // Content given as an option wins, even when it is empty; standard input is
                    // read only when the option is absent.
                    auto content = c.content ? std::expected<std::string, std::string>(*c.content) : read_stdin_text();
                    NUVREL_CHECK(content);
                    // Absent tags become an empty array, whereas an absent ttl, kind or
                    // superseded_by becomes null.
                    Json body = {{"title", c.title},
                                 {"content", *content},
                                 {"tags", c.tags ? split_comma_list(*c.tags) : std::vector<std::string>{}},
                                 {"ttl_hours", c.ttl ? Json(*c.ttl) : Json(nullptr)},
                                 {"kind", or_null(c.kind)},
                                 {"superseded_by", or_null(c.superseded_by)}};
                    return print_reply(cli_api_send(access, false, base, body, c.if_match));
                } else if constexpr (std::is_same_v<T, cmd::MemoryList>) {
                    return print_reply(cli_api_get(access, c.tag ? base + "?tag=" + url_encode(*c.tag) : base));
                } else {
                    // From here on a command addresses one page, so the title is encoded on its
                    // own and follows the namespace; compact, verify and append add their action
                    // as a last segment.
                    const std::string page = base + "/" + url_encode(c.title);
                    if constexpr (std::is_same_v<T, cmd::MemoryCompact>)
                        return print_reply(cli_api_post(access, page + "/compact", Json{{"keep_sections", c.keep}}));
                    else if constexpr (std::is_same_v<T, cmd::MemoryVerify>)
                        return print_reply(cli_api_post(access, page + "/verify", Json::object()));
                    else if constexpr (std::is_same_v<T, cmd::MemoryAppend>) {
                        auto text = c.text ? std::expected<std::string, std::string>(*c.text) : read_stdin_text();
                        NUVREL_CHECK(text);
                        return print_reply(
                            cli_api_send(access, true, page + "/append", Json{{"text", *text}}, c.if_match));
                    } else if constexpr (std::is_same_v<T, cmd::MemoryRead>)
                        return print_reply(cli_api_get(access, page));
                    else if constexpr (std::is_same_v<T, cmd::MemoryDelete>)
                        return print_reply(cli_api_delete(access, page));
                    else
                        static_assert(kNoHandler<T>, "a memory subcommand without a handler");
                }
            }
        },
        command);
}

}  // namespace nuvrel::cli
