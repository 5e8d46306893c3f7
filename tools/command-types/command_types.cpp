// Build tool: writes the front end's typed command list from the dispatcher's own table, so a
// command renamed or removed here, or an argument key changed, fails the front end's type check.
//   command_types OUT_TS
// The file is rewritten only when its text changes, so the front end is not rebuilt for nothing.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "commands/command_table.hpp"

namespace fs = std::filesystem;
using nuvrel::commands::command_table;

namespace {

bool plain_identifier(std::string_view s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$'))
            return false;
    return true;
}

// A TypeScript string literal; the table holds ASCII names only, but a quote or a backslash
// must never end the literal early.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string property(std::string_view s) {
    return plain_identifier(s) ? std::string(s) : quoted(s);
}

std::string render() {
    std::ostringstream o;
    o << "// Generated at build time from src/commands/command_table.cpp by the command_types tool.\n"
         "// Not kept in git; edit the table, not this file.\n"
         "\n"
         "// A command that takes no argument.\n"
         "export type NoArgs = Record<string, never>;\n"
         "\n"
         "// Each command's argument object, keyed as the dispatcher reads it.\n"
         "export interface CommandArgs {\n";
    for (const auto& c : command_table()) {
        o << "  " << property(c.name) << ": ";
        if (c.keys.empty()) {
            o << "NoArgs";
        } else {
            o << "{ ";
            for (std::size_t i = 0; i < c.keys.size(); ++i) o << (i ? "; " : "") << property(c.keys[i]) << ": unknown";
            o << " }";
        }
        o << ";\n";
    }
    o << "}\n"
         "\n"
         "export const COMMAND_NAMES = [\n";
    for (const auto& c : command_table()) o << "  " << quoted(c.name) << ",\n";
    o << "] as const satisfies readonly (keyof CommandArgs)[];\n";
    return o.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: command_types OUT_TS\n";
        return 2;
    }
    const fs::path out = argv[1];
    const std::string text = render();
    {
        std::ifstream in(out, std::ios::binary);
        if (in) {
            std::ostringstream old;
            old << in.rdbuf();
            if (old.str() == text) return 0;
        }
    }
    std::error_code ec;
    fs::create_directories(out.parent_path(), ec);
    // A unique name beside the target, then a rename: two builds of one tree never see half a file.
    fs::path tmp = out;
    tmp += ".tmp." + std::to_string(static_cast<unsigned long>(::getpid()));
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
        if (!f.flush()) {
            std::cerr << "command_types: cannot write " << tmp << "\n";
            return 1;
        }
    }
    fs::rename(tmp, out, ec);
    if (ec) {
        std::cerr << "command_types: cannot replace " << out << ": " << ec.message() << "\n";
        fs::remove(tmp, ec);
        return 1;
    }
    return 0;
}
