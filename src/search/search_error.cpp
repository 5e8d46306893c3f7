/*
 * Picks the wording by kind alone, so a message set on a lock or vault error is not shown.
 */
#include "search/search_error.hpp"

namespace nuvrel::search {

std::string SearchError::to_string() const {
    switch (kind) {
        case Kind::Index:
            return "index error: " + message;
        case Kind::QueryParse:
            return "query parse error: " + message;
        case Kind::Io:
            return "I/O error: " + io.to_string();
        case Kind::VaultNotOpen:
            return "vault not open";
        case Kind::Lock:
            return "internal lock error";
    }
    // Reached only by a kind outside the enumerators.
    return "index error: " + message;
}

}  // namespace nuvrel::search
