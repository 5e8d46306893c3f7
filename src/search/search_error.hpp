#pragma once
// The one error type of full-text search; its display text is what the interface shows.
#include <string>

#include "base/io_error.hpp"

namespace nuvrel::search {

struct SearchError {
    enum class Kind { Index, QueryParse, Io, VaultNotOpen, Lock };

    Kind kind = Kind::Index;
    std::string message;  // Index, QueryParse
    base::IoError io;     // Io

    static SearchError index(std::string msg) { return {Kind::Index, std::move(msg), {}}; }
    static SearchError query_parse(std::string msg) { return {Kind::QueryParse, std::move(msg), {}}; }
    static SearchError io_error(base::IoError e) { return {Kind::Io, {}, std::move(e)}; }
    static SearchError vault_not_open() { return {Kind::VaultNotOpen, {}, {}}; }
    static SearchError lock() { return {Kind::Lock, {}, {}}; }

    // "index error: …", "query parse error: …", "I/O error: …", "vault not open", "internal lock error".
    std::string to_string() const;
};

}  // namespace nuvrel::search
