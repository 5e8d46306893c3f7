#pragma once
// A vault's repository and its index after staging the work tree, for tests that compare ways of
// staging entry by entry.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "history/git_raii.hpp"
#include "history/stage_scan.hpp"
#include "vault_repo.hpp"

namespace nuvrel::history::test {

struct StagedIndex {
    detail::Repo repo;
    detail::Index index;  // as staged, not written
};

// Fails the test and gives none when a step fails.
inline std::optional<StagedIndex> stage_work_tree(const VaultRepo& v, StageAdds adds) {
    auto repo = detail::open_vault_repo(v.path());
    EXPECT_TRUE(repo.has_value());
    if (!repo) return std::nullopt;
    auto index = detail::repo_index(repo->get());
    EXPECT_TRUE(index.has_value());
    if (!index) return std::nullopt;
    auto r = stage_changes(repo->get(), index->get(), nullptr, {}, adds);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return StagedIndex{std::move(*repo), std::move(*index)};
}

}  // namespace nuvrel::history::test
