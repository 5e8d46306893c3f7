/*
 * Runs the subcommands that work through the local API, plus the access log and the agent socket
 * setting for a shell. An API command builds a path or JSON body, calls a cli_api_ wrapper and
 * prints the reply, handing error text back to its caller unprinted. page_command is overloaded on
 * the type of the parsed command, so that type picks the request. log_command and ssh_env_command
 * take no Session: the one reads log files in the vault directory, the other only prints a path.
 */
#include "cli/api_commands.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "api_client/client.hpp"
#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "cli/shared.hpp"
#include "cli/vault_dir.hpp"
#include "platform/paths.hpp"
#include "ssh_keys/openssh_key.hpp"
#include "vault/access_log.hpp"
#include "vault/access_log_reader.hpp"

namespace nuvrel::cli {

namespace {

using api_client::url_encode;
using Result = std::expected<void, std::string>;

// Missing keys and values of another type give an empty string, where get<std::string> would
// throw, so an unexpected reply prints blanks instead of ending the program.
std::string string_member(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(read_error_message(path, base::IoError::from_errno(errno)));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::unexpected(read_error_message(path, base::IoError::from_errno(errno)));
    std::string text = ss.str();
    // The text goes on into JSON, which has to be UTF-8; a file that is not is reported like a
    // read error, with EILSEQ as its cause.
    if (!base::utf8::is_valid(text))
        return std::unexpected(read_error_message(path, base::IoError::from_errno(EILSEQ)));
    return text;
}

}  // namespace

// Inside single quotes a POSIX shell takes every character literally except the quote itself. That
// one is written as close, escaped quote, reopen: it's becomes 'it'\''s'.
std::string shell_single_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Read as unsigned char: where char is signed, UTF-8 bytes from 0x80 up would compare below
    // 0x20 and be escaped. ESC comes out as the text \x1b.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02x}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

bool is_log_month(std::string_view m) {
    if (m.size() != 7 || m[4] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6})
        if (m[i] < '0' || m[i] > '9') return false;
    const int month = (m[5] - '0') * 10 + (m[6] - '0');
    return month >= 1 && month <= 12;
}

Result page_command(const Session& access, const cmd::Status&) {
    return print_reply(cli_api_get(access, "/api/status"));
}

Result page_command(const Session& access, const cmd::Search& c) {
    return print_reply(cli_api_get(access, "/api/search?q=" + url_encode(c.query)));
}

Result page_command(const Session& access, const cmd::Read& c) {
    return print_reply(cli_api_get(access, "/api/pages/" + url_encode(c.path)));
}

Result page_command(const Session& access, const cmd::Create& c) {
    // Only an absent option reads standard input; an empty string given as content counts as
    // content.
    auto content = c.content ? std::expected<std::string, std::string>(*c.content) : read_stdin_text();
    NUVREL_CHECK(content);
    Json body = {{"title", c.title}, {"folder", c.folder}, {"content", *content}};
    return print_reply(cli_api_post(access, "/api/pages", body));
}

Result page_command(const Session& access, const cmd::Update& c) {
    auto content = c.content ? std::expected<std::string, std::string>(*c.content) : read_stdin_text();
    NUVREL_CHECK(content);
    Json body = {{"content", *content}};
    return print_reply(cli_api_put(access, "/api/pages/" + url_encode(c.path), body));
}

Result page_command(const Session& access, const cmd::List& c) {
    // An absent folder lists without a filter, while an empty one still sends an empty folder
    // parameter.
    return print_reply(cli_api_get(access, c.folder ? "/api/pages?folder=" + url_encode(*c.folder) : "/api/pages"));
}

Result page_command(const Session& access, const cmd::Folders&) {
    return print_reply(cli_api_get(access, "/api/folders"));
}

Result audit_command(const Session& access, const cmd::Audit& c) {
    return print_reply(cli_api_get(access, c.rotation ? "/api/audit/rotation" : "/api/audit/secrets"));
}

Result generate_command(const Session& access, const cmd::Generate& c) {
    // c.length is sent as a length, a word count or a syllable count, depending on the type. The
    // options start as null, so uuid sets an empty object to give the bulk body {} and not null.
    Json options;
    if (c.type == "password")
        options = {
            {"length", c.length}, {"uppercase", true}, {"lowercase", true}, {"numbers", true}, {"special", true}};
    else if (c.type == "passphrase")
        options = {
            {"word_count", c.length}, {"separator", c.separator}, {"capitalize", true}, {"word_list", c.word_list}};
    else if (c.type == "memorable")
        options = {{"style", c.style ? *c.style : std::string(default_memorable_style())},
                   {"syllable_count", c.length}};
    else if (c.type == "pin")
        options = {{"length", c.length}};
    else if (c.type == "uuid")
        options = Json::object();
    else
        return std::unexpected("Unknown type: " + c.type);

    // A count of zero or below also takes the single route, whose reply is read as an object with
    // a "value"; the bulk reply is read as an array.
    if (c.count <= 1) {
        auto reply = c.type == "uuid" ? cli_api_get(access, "/api/generate/uuid")
                                      : cli_api_post(access, "/api/generate/" + c.type, options);
        NUVREL_CHECK(reply);
        if (c.json)
            print_json(*reply);
        else
            print_out(string_member(*reply, "value") + "\n");
        return {};
    }
    Json body = {{"type", c.type}, {"options", options}, {"count", c.count}};
    auto reply = cli_api_post(access, "/api/generate/bulk", body);
    NUVREL_CHECK(reply);
    if (c.json) {
        print_json(*reply);
    } else if (reply->is_array()) {
        std::string out;
        // An element that is not a string still prints an empty line, keeping one line per
        // element.
        for (const auto& v : *reply) out += (v.is_string() ? v.get<std::string>() : std::string()) + "\n";
        print_out(out);
    }
    return {};
}

void ssh_env_command() {
    print_out("export SSH_AUTH_SOCK=" +
              shell_single_quote(base::utf8::lossy(platform::ssh_agent_socket_path().native())) + "\n");
}

Result ssh_list_command(const Session& access) {
    auto reply = cli_api_get(access, "/api/ssh/identities");
    NUVREL_CHECK(reply);
    const Json& r = *reply;
    // r is const, and operator[] on a const JSON object has no defined result for a missing key,
    // so contains has to come first. A missing flag reads as stopped.
    const bool running = r.is_object() && r.contains("agent_running") && r["agent_running"].is_boolean() &&
                         r["agent_running"].get<bool>();
    const bool has_socket = r.is_object() && r.contains("socket") && r["socket"].is_string();
    std::string out = std::string("agent: ") + (running ? "running" : "stopped") + " (" +
                      (has_socket ? r["socket"].get<std::string>() : std::string("?")) + ")\n";
    if (r.is_object() && r.contains("items") && r["items"].is_array()) {
        for (const auto& it : r["items"])
            out += string_member(it, "fingerprint") + "  " + string_member(it, "label") + "  " +
                   string_member(it, "page_title") + " [" + string_member(it, "page") + "]\n";
    }
    print_out(out);
    return {};
}

Result ssh_add_command(const Session& access, const cmd::SshAdd& c) {
    auto text = read_text_file(c.file);
    NUVREL_CHECK(text);
    // Parses the whole file and drops the result, so a bad file fails before the block is cut out.
    // The block is then parsed by itself because it, not the file, is what gets stored.
    NUVREL_CHECK(ssh_keys::parse_openssh_private_key(*text));
    const std::string block = ssh_keys::extract_pem_private_key(*text);
    auto key = ssh_keys::parse_openssh_private_key(block);
    NUVREL_CHECK(key);

    Json fields = {{"private_key", block}};
    // For a key without encryption this is skipped, so --passphrase-stdin has no effect and
    // standard input stays unread.
    if (key->is_encrypted()) {
        if (!c.passphrase_stdin)
            return std::unexpected(std::string(
                "this key has a passphrase; rerun with --passphrase-stdin and pipe it in, or add a 'passphrase' "
                "field to the block in the app"));
        std::string line;
        int ch;
        while ((ch = std::fgetc(stdin)) != EOF) {
            // Checked before the byte is added, so line never exceeds kMaxInputBytes. The newline
            // counts too: a passphrase of exactly that size followed by one is refused.
            if (line.size() == kMaxInputBytes) {
                std::fill(line.begin(), line.end(), '\0');
                return std::unexpected(too_large_message("passphrase"));
            }
            line.push_back(static_cast<char>(ch));
            if (ch == '\n') break;
        }
        // fgetc returns EOF both at the end of input and on a read error; only the latter fails
        // here, so a last line without a newline is accepted.
        if (std::ferror(stdin)) return std::unexpected(passphrase_read_error(base::IoError::from_errno(errno)));
        base::SecretString pass(trim_line_end(line));
        std::fill(line.begin(), line.end(), '\0');
        if (pass.empty()) return std::unexpected(std::string("empty passphrase"));
        fields["passphrase"] = std::string(pass.view());
    }
    std::filesystem::path pub_path = c.file;
    // Appends instead of replacing an extension: for "key.old" the file looked for is
    // "key.old.pub".
    pub_path += ".pub";
    std::string public_key;
    // Any failure to read the .pub file, not just its absence, falls back to the line derived from
    // the private key. A blank .pub gives an empty string, and the field is then left out.
    if (auto pub = read_text_file(pub_path))
        public_key = std::string(base::utf8::trim(*pub));
    else
        public_key = ssh_keys::public_key_line(key->public_key);
    if (!public_key.empty()) fields["public_key"] = public_key;

    const std::string label = c.label ? *c.label : ssh_key_title(c.file);
    Json body = {{"service", c.page},
                 {"label", label},
                 {"fields", fields},
                 {"tags", Json::array({"ssh-key"})},
                 {"agent_ns", "cli"}};
    auto reply = cli_api_post(access, "/api/secrets", body);
    NUVREL_CHECK(reply);
    const bool has_path = reply->is_object() && reply->contains("path") && (*reply)["path"].is_string();
    print_out(fmt::format("Stored '{}' on {} (tagged {}); the agent offers it now.\n", label,
                          has_path ? (*reply)["path"].get<std::string>() : std::string("the page"), "ssh-key"));
    return {};
}

Result log_command(const cmd::Log& c) {
    auto dir = find_vault_dir();
    NUVREL_CHECK(dir);
    std::expected<std::vector<vault::AccessEntry>, base::IoError> entries;
    if (c.month) {
        // The month becomes part of a file name.
        if (!is_log_month(*c.month))
            return std::unexpected(fmt::format("invalid month '{}': expected YYYY-MM", escape_controls(*c.month)));
        // A given month reads that one file and leaves c.limit unused.
        entries = vault::read_access_log_file(*dir, *c.month, c.client);
    } else {
        entries = vault::read_access_log_entries(*dir, static_cast<std::size_t>(c.limit), c.client);
    }
    if (!entries) return std::unexpected(entries.error().to_string());
    if (entries->empty()) {
        auto months = vault::list_access_log_files(*dir);
        if (!months) return std::unexpected(months.error().to_string());
        std::string list;
        for (std::size_t i = 0; i < months->size(); ++i) list += (i ? ", " : "") + (*months)[i];
        print_out("No API activity recorded. Months on file: " + (list.empty() ? std::string("none") : list) + "\n");
        return {};
    }
    auto row = [](std::string_view a, std::string_view b, std::string_view c2, std::string_view d, std::string_view e) {
        return pad(a, 20) + "  " + pad(b, 6) + "  " + pad(c2, 16) + "  " + pad(d, 28) + "  " + std::string(e) + "\n";
    };
    std::string out = row("time (UTC)", "status", "action", "client", "target");
    for (const auto& e : *entries) {
        // Cut before escaping, so the limit counts the name's own characters and cannot split an
        // escape such as \x1b.
        const std::string name = escape_controls(base::utf8::take_chars(e.client_name, 28));
        out += row(e.ts.format("%Y-%m-%d %H:%M:%S"), std::to_string(e.status), escape_controls(e.action), name,
                   escape_controls(e.target));
    }
    print_out(out);
    return {};
}

}  // namespace nuvrel::cli
