/*
 * Parses command-line words against a tree of CommandNode and renders the usage, help and error
 * texts from that same tree. parse_arguments starts parse_level at the root, and parse_level calls
 * itself for a subcommand, handing over the remaining words and nesting the child's Matches in its
 * own. Help and version requests leave by the error path as an ArgumentError, just as mistakes do,
 * and the first one met ends the parse. exit_on_argument_error then turns the error's kind into an
 * output stream and an exit status.
 */
#include "cli/parser.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/expected.hpp"
#include "base/utf8.hpp"

namespace nuvrel::cli {

namespace {

std::string join_path(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& p : path) {
        if (!out.empty()) out.push_back(' ');
        out += p;
    }
    return out;
}

// How an argument names itself in messages and in the help's left column.
std::string arg_display(const ArgSpec& a) {
    if (a.positional) {
        std::string s = "<" + a.value_name + ">";
        if (a.multiplicity == Multiplicity::List) s += "...";
        return s;
    }
    std::string s = "--" + a.long_name;
    if (a.type != ValueType::Flag) s += " <" + a.value_name + ">";
    return s;
}

// Square brackets mark an argument that may be left out, so this form serves usage lines, while
// arg_display always uses angle brackets.
std::string positional_usage(const ArgSpec& a) {
    std::string s = a.required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
    if (a.multiplicity == Multiplicity::List) s += "...";
    return s;
}

std::string option_left(const ArgSpec& a) {
    // Four blanks stand in for "-x, ", which is also four characters wide, so the long names line
    // up whether or not an option has a short letter.
    std::string s = a.short_name ? fmt::format("-{}, ", a.short_name) : std::string("    ");
    s += "--" + a.long_name;
    if (a.type != ValueType::Flag) s += " <" + a.value_name + ">";
    return s;
}

// Nothing when the word is a valid value of its type, else the reason.
std::optional<std::string> check_value(const ArgSpec& a, const std::string& word) {
    switch (a.type) {
        case ValueType::Flag:
        // Paths and OsWord values may hold any bytes, so they pass unchecked; only Text has to be
        // valid UTF-8.
        case ValueType::Path:
        case ValueType::OsWord:
            return std::nullopt;
        case ValueType::Text:
            if (!base::utf8::is_valid(word)) return std::string("invalid UTF-8 was detected");
            return std::nullopt;
        case ValueType::Count:
        case ValueType::Port: {
            std::string_view digits = word;
            // One leading plus is allowed, so "+80" reads as 80; "+" alone and an empty word both
            // fail as empty, and "-1" fails as an invalid digit.
            if (digits.starts_with('+')) digits.remove_prefix(1);
            if (digits.empty()) return std::string("cannot parse integer from empty string");
            // The limit is tested after each digit, so v is at most 2^64 - 1 before the next
            // multiplication and the 128-bit type cannot wrap. "18446744073709551616" is refused
            // at its last digit.
            unsigned __int128 v = 0;
            for (char c : digits) {
                if (c < '0' || c > '9') return std::string("invalid digit found in string");
                v = v * 10 + static_cast<unsigned>(c - '0');
                if (v > 0xFFFFFFFFFFFFFFFFull) return std::string("number too large to fit in target type");
            }
            if (a.type == ValueType::Port && v > 65535) return fmt::format("{} is not in 0..=65535", word);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Pairs a node with the words that led to it, so that errors carry the usage line of the level
// where they arose. It refers to the node without owning it, so the command tree must outlive it;
// the usage text is built only when an error needs it.
struct Level {
    const CommandNode& node;
    std::vector<std::string> path;

    std::string usage() const { return usage_line(node, path); }

    ArgumentError error(std::string_view message) const {
        const std::string u = usage();
        return ArgumentError{ArgumentError::Kind::Error, format_error(message, &u)};
    }
};

// The pointer leads into the node's own argument list and is valid only while that list is
// unchanged. Positionals are skipped, so their names cannot be typed as options.
const ArgSpec* find_long(const CommandNode& n, std::string_view name) {
    for (const auto& a : n.arguments)
        if (!a.positional && a.long_name == name) return &a;
    return nullptr;
}

const ArgSpec* find_short(const CommandNode& n, char c) {
    for (const auto& a : n.arguments)
        if (!a.positional && a.short_name == c) return &a;
    return nullptr;
}

// The words of run's COMMAND may begin with "-" unless they are one of run's own options.
bool is_own_option(const CommandNode& n, const std::string& w) {
    if (w.starts_with("--")) {
        std::string_view name = std::string_view(w).substr(2);
        name = name.substr(0, name.find('='));
        return name == "help" || (n.version && name == "version") || find_long(n, name);
    }
    // The word must have at least two characters, which the caller's option_like test ensures.
    // Only the first letter of a cluster decides.
    const char c = w[1];
    return c == 'h' || (n.version && c == 'V') || find_short(n, c);
}

std::expected<Matches, ArgumentError> parse_level(const CommandNode& node, std::vector<std::string> path,
                                                  std::span<const std::string> words, std::size_t i) {
    // Takes its own copy of path, which stays available for the help texts and for building a
    // subcommand's path.
    const Level lv{node, path};
    Matches m;
    m.name = node.name;
    // Positionals are filled in the order they are declared; pi is the index of the one that takes
    // the next plain word.
    std::vector<const ArgSpec*> positionals;
    for (const auto& a : node.arguments)
        if (a.positional) positionals.push_back(&a);
    std::size_t pi = 0;
    bool options_ended = false;
    bool trailing = false;
    // Remembers where this level's words begin, so that the end of the function can tell "nothing
    // was typed" from "something was typed but no subcommand".
    const std::size_t first = i;

    auto add_value = [&](const ArgSpec& a, std::string value) -> std::optional<ArgumentError> {
        // The value is checked whole, before any splitting at commas.
        if (auto bad = check_value(a, value))
            return lv.error(
                fmt::format("invalid value '{}' for '{}': {}", base::utf8::lossy(value), arg_display(a), *bad));
        auto& vals = m.values[a.key];
        // The repeat test comes before the split, so a Single option may still collect several
        // values from one comma list, but a second occurrence is refused.
        if (!a.positional && a.multiplicity == Multiplicity::Single && !vals.empty())
            return lv.error(fmt::format("the argument '{}' cannot be used multiple times", arg_display(a)));
        if (a.comma_split) {
            // Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty value gives one
            // empty string.
            std::size_t start = 0;
            for (;;) {
                const auto comma = value.find(',', start);
                vals.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else {
            vals.push_back(std::move(value));
        }
        return std::nullopt;
    };
    auto set_flag = [&](const ArgSpec& a) -> std::optional<ArgumentError> {
        // Inserting into the set fails on a repeat, so a flag given twice is an error, including
        // twice within one cluster.
        if (!m.flags.insert(a.key).second)
            return lv.error(fmt::format("the argument '{}' cannot be used multiple times", arg_display(a)));
        return std::nullopt;
    };
    // The value of an option from the next word, which must not look like an option.
    auto next_value = [&](const ArgSpec& a) -> std::expected<std::string, ArgumentError> {
        // A lone "-" is accepted as a value, but "--" and words such as "-5" are not; those must
        // be attached, as in --name=-5. Advancing i here keeps the main loop from reading the
        // value again.
        if (i + 1 < words.size() && (!words[i + 1].starts_with('-') || words[i + 1] == "-")) return words[++i];
        return std::unexpected(
            lv.error(fmt::format("a value is required for '{}' but none was supplied", arg_display(a))));
    };
    auto help = [&](bool long_help) {
        return ArgumentError{ArgumentError::Kind::Help, render_help(node, path, long_help)};
    };

    for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Worked out per word, because pi moves as positionals are filled.
        const bool trailing_next = pi < positionals.size() && positionals[pi]->trailing;
        // Once a trailing argument has its first word, the rest are stored as they stand, dashes
        // and "--" included. This relies on that argument having List multiplicity, so that pi
        // still points at it.
        if (trailing) {
            m.values[positionals[pi]->key].push_back(w);
            continue;
        }
        // Only the first "--" is dropped; a later one is an ordinary word. Besides options, it
        // also switches off the recognition of subcommands below.
        if (!options_ended && w == "--") {
            options_ended = true;
            continue;
        }
        // A lone "-" is treated as a plain word.
        const bool option_like = !options_ended && w.size() > 1 && w[0] == '-';
        // While a trailing argument is next, an unknown dashed word falls through and becomes its
        // first value, but the node's own options are still taken as options.
        if (option_like && !(trailing_next && !is_own_option(node, w))) {
            if (w.starts_with("--")) {
                std::string_view body = std::string_view(w).substr(2);
                // Splits at the first "=", so "--a=b=c" means the value "b=c" for a. "--a="
                // attaches an empty value, which differs from attaching none.
                const auto eq = body.find('=');
                const std::string_view name = body.substr(0, eq);
                std::optional<std::string> attached;
                if (eq != std::string_view::npos) attached = std::string(body.substr(eq + 1));
                // Takes effect where it stands: "--help --bogus" prints the help, while "--bogus
                // --help" reports the unknown option if the node has no such argument.
                if (name == "help" && !attached) return std::unexpected(help(true));
                if (name == "version" && node.version && !attached)
                    return std::unexpected(
                        ArgumentError{ArgumentError::Kind::Version, fmt::format("nuvrel {}\n", *node.version)});
                const ArgSpec* a = find_long(node, name);
                if (!a) {
                    // Without an attached value these two names have already returned above, so
                    // attached is certain to be set here.
                    if (name == "help" || (name == "version" && node.version))
                        return std::unexpected(lv.error(fmt::format(
                            "unexpected value '{}' for '--{}' found; no more were expected", *attached, name)));
                    return std::unexpected(
                        lv.error(fmt::format("unexpected argument '{}' found", base::utf8::lossy(w))));
                }
                if (a->type == ValueType::Flag) {
                    if (attached)
                        return std::unexpected(
                            lv.error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                 *attached, arg_display(*a))));
                    if (auto e = set_flag(*a)) return std::unexpected(*e);
                    continue;
                }
                std::string value;
                if (attached) {
                    value = *attached;
                } else {
                    auto v = next_value(*a);
                    NUVREL_CHECK(v);
                    value = std::move(*v);
                }
                if (auto e = add_value(*a, std::move(value))) return std::unexpected(*e);
                continue;
            }
            // Short options: flags may be clustered; a value option takes the rest of the word.
            for (std::size_t j = 1; j < w.size(); ++j) {
                const char c = w[j];
                // The built-in letters are tested before the node's own, so an argument declared
                // with short name h is never reached from here.
                if (c == 'h') return std::unexpected(help(false));
                if (c == 'V' && node.version)
                    return std::unexpected(
                        ArgumentError{ArgumentError::Kind::Version, fmt::format("nuvrel {}\n", *node.version)});
                const ArgSpec* a = find_short(node, c);
                if (!a) {
                    std::string shown = "-";
                    // Shows a single byte, so the lead byte of a non-ASCII character goes through
                    // lossy to keep the message valid text.
                    shown += base::utf8::lossy(std::string_view(&w[j], 1));
                    return std::unexpected(lv.error(fmt::format("unexpected argument '{}' found", shown)));
                }
                if (a->type == ValueType::Flag) {
                    // Without this test "-v=1" would be read on as a cluster and complain about
                    // "=" instead of the unwanted value.
                    if (j + 1 < w.size() && w[j + 1] == '=')
                        return std::unexpected(
                            lv.error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                 w.substr(j + 2), arg_display(*a))));
                    if (auto e = set_flag(*a)) return std::unexpected(*e);
                    continue;
                }
                // For a value option n, "-n5", "-n=5" and "-n 5" all give "5". Just one "=" is
                // removed, and "-n=" gives an empty value without taking the next word.
                std::string value = w.substr(j + 1);
                if (value.starts_with('=')) {
                    value.erase(0, 1);
                } else if (value.empty()) {
                    auto v = next_value(*a);
                    NUVREL_CHECK(v);
                    value = std::move(*v);
                }
                if (auto e = add_value(*a, std::move(value))) return std::unexpected(*e);
                // The value used up the rest of the word, so no letters are left to read as flags.
                break;
            }
            continue;
        }
        // Subcommand names are tried before positionals, so a word equal to one must follow "--"
        // to be taken as a value.
        if (!node.subcommands.empty() && !options_ended) {
            if (w == "help") {
                const CommandNode* target = &node;
                std::vector<std::string> target_path = path;
                // Follows the remaining words down the tree, so "help memory list" shows the help
                // of list under memory. Every word here must name a subcommand, options included.
                for (std::size_t k = i + 1; k < words.size(); ++k) {
                    const CommandNode* next = target->find_subcommand(words[k]);
                    if (!next)
                        return std::unexpected(
                            lv.error(fmt::format("unrecognized subcommand '{}'", base::utf8::lossy(words[k]))));
                    target = next;
                    target_path.push_back(next->name);
                }
                return std::unexpected(
                    ArgumentError{ArgumentError::Kind::Help, render_help(*target, target_path, true)});
            }
            // The child consumes all remaining words, so i is moved to the end and this level
            // reads no more. An error from below is passed up with the child's usage line.
            if (const CommandNode* sub = node.find_subcommand(w)) {
                auto sub_path = path;
                sub_path.push_back(sub->name);
                auto sm = parse_level(*sub, std::move(sub_path), words, i + 1);
                NUVREL_CHECK(sm);
                m.subcommand = std::make_unique<Matches>(std::move(*sm));
                i = words.size();
                break;
            }
            // A node that also has positionals lets the unknown word through to them.
            if (positionals.empty())
                return std::unexpected(lv.error(fmt::format("unrecognized subcommand '{}'", base::utf8::lossy(w))));
        }
        if (pi >= positionals.size())
            return std::unexpected(lv.error(fmt::format("unexpected argument '{}' found", base::utf8::lossy(w))));
        const ArgSpec& p = *positionals[pi];
        if (auto e = add_value(p, w)) return std::unexpected(*e);
        if (p.trailing) trailing = true;
        // A List argument never advances pi and so takes every later plain word; positionals
        // declared after it get none.
        if (p.multiplicity == Multiplicity::Single) ++pi;
    }

    if (!m.subcommand && !node.subcommands.empty() && node.subcommand_required) {
        // A bare command gets its short help as an error, which ends on standard error with status
        // 2; with options but no subcommand the message below is used instead.
        if (first == words.size())
            return std::unexpected(ArgumentError{ArgumentError::Kind::HelpAsError, render_help(node, path, false)});
        std::string names;
        for (const auto& s : node.subcommands) names += s.name + ", ";
        names += "help";
        return std::unexpected(lv.error(fmt::format(
            "'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", join_path(path), names)));
    }
    // A level that handed over to a subcommand returns here, before its own required arguments are
    // checked or its defaults filled in, so its values hold only what was typed.
    if (m.subcommand) return m;

    // Missing arguments are gathered first, so the user sees them all in one message.
    std::vector<std::string> missing;
    for (const auto& a : node.arguments)
        if (a.required && !m.values.contains(a.key))
            missing.push_back(a.positional ? positional_usage(a) : arg_display(a));
    if (!missing.empty()) {
        std::string msg = "the following required arguments were not provided:";
        for (const auto& s : missing) msg += "\n  " + s;
        return std::unexpected(lv.error(msg));
    }
    // Comes after the required check, so a default does not satisfy a required argument. It is
    // stored as one value, with neither check_value nor the comma split applied.
    for (const auto& a : node.arguments)
        if (a.default_value && !m.values.contains(a.key)) m.values[a.key].push_back(*a.default_value);
    return m;
}

}  // namespace

// A null usage leaves out the usage block; the closing hint is printed either way.
std::string format_error(std::string_view message, const std::string* usage) {
    std::string out = fmt::format("error: {}\n", message);
    if (usage) out += fmt::format("\nUsage: {}\n", *usage);
    out += "\nFor more information, try '--help'.\n";
    return out;
}

// Subcommands come last, in angle brackets when one must be given and in square brackets when the
// node can run without.
std::string usage_line(const CommandNode& node, const std::vector<std::string>& path) {
    std::string u = join_path(path);
    if (node.has_options()) u += " [OPTIONS]";
    for (const auto& a : node.arguments)
        if (a.positional) u += " " + positional_usage(a);
    if (!node.subcommands.empty()) u += node.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return u;
}

std::string render_help(const CommandNode& node, const std::vector<std::string>& path, bool long_help) {
    struct Row {
        std::string left, help;
    };
    std::vector<Row> commands, args, options;
    for (const auto& s : node.subcommands) commands.push_back({s.name, s.about});
    if (!node.subcommands.empty())
        commands.push_back({"help", "Print this message or the help of the given subcommand(s)"});
    for (const auto& a : node.arguments) {
        std::string help = a.help;
        if (a.default_value) help += (help.empty() ? "" : " ") + fmt::format("[default: {}]", *a.default_value);
        if (a.positional)
            args.push_back({positional_usage(a), help});
        else
            options.push_back({option_left(a), help});
    }
    std::string help_text = "Print help";
    // The hint points to the other form of help, and only when there is a longer text to see.
    if (node.long_about)
        help_text = long_help ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
    options.push_back({"-h, --help", help_text});
    if (node.version) options.push_back({"-V, --version", "Print version"});

    // One width serves all three sections, so their help texts share a column. It counts
    // characters and not bytes, or non-ASCII names would shift it.
    std::size_t width = 0;
    for (const auto* sec : {&commands, &args, &options})
        for (const auto& r : *sec) width = std::max(width, base::utf8::char_count(r.left));

    // The long text replaces the short one; without a long text both forms of help open with
    // about.
    std::string out = (long_help && node.long_about) ? *node.long_about : node.about;
    out += "\n\nUsage: " + usage_line(node, path) + "\n";
    auto section = [&](const char* title, const std::vector<Row>& rows) {
        if (rows.empty()) return;
        out += fmt::format("\n{}:\n", title);
        for (const auto& r : rows) {
            std::string line = "  " + r.left;
            // The gap is never negative, because width is the largest count: with width 10, "help"
            // gets 10 - 4 + 2 = 8 blanks. Rows without help get no trailing blanks.
            if (!r.help.empty()) line += std::string(width - base::utf8::char_count(r.left) + 2, ' ') + r.help;
            out += line + "\n";
        }
    };
    section("Commands", commands);
    section("Arguments", args);
    section("Options", options);
    return out;
}

std::expected<Matches, ArgumentError> parse_arguments(const CommandNode& root, std::span<const std::string> words,
                                                      std::string_view program) {
    // The program name only seeds the path shown in messages, so words must start at the first
    // real argument.
    return parse_level(root, {std::string(program)}, words, 0);
}

std::optional<ArgumentError> root_version_request(std::span<const std::string> words) {
    // Looks at the first word alone and needs no command tree, so a caller can answer before
    // parsing; "-V" further along is left to parse_level.
    if (words.empty() || (words[0] != "--version" && words[0] != "-V")) return std::nullopt;
    return ArgumentError{ArgumentError::Kind::Version, fmt::format("nuvrel {}\n", kVersion)};
}

void exit_on_argument_error(const ArgumentError& e) {
    // Requested help and version text go to standard output with status 0. Everything else, help
    // shown as an error included, goes to standard error with status 2.
    const bool to_out = e.kind == ArgumentError::Kind::Help || e.kind == ArgumentError::Kind::Version;
    std::FILE* f = to_out ? stdout : stderr;
    // A stream that cannot be written changes nothing about the status.
    std::fwrite(e.text.data(), 1, e.text.size(), f);
    std::fflush(f);
    // Does not return, and std::exit does not run the destructors of the callers' local objects.
    std::exit(to_out ? 0 : 2);
}

}  // namespace nuvrel::cli
