#pragma once
// Inside the search module only: the snippets of one search's hits, cut with one anchor.
#include <string>
#include <string_view>

namespace nuvrel::search::query_snippet_detail {

// The snippets of one query's hits: the anchor is found once for all of them.
class SnippetCutter {
public:
    explicit SnippetCutter(std::string_view query);

    std::string cut(std::string_view content);

private:
    std::string_view query_;
    std::string anchor_;
};

}  // namespace nuvrel::search::query_snippet_detail
