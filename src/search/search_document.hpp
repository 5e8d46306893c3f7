#pragma once
// What the index holds for one page: seven texts and one flag, in field order. It is built
// from a page by pages::build_search_document, which leaves secret blocks out.
#include "pages/secret.hpp"

namespace nuvrel::search {

using SearchDocument = pages::SearchDocument;

}  // namespace nuvrel::search
