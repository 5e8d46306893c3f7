# The commit benchmark on a small vault, judged by git itself: fsck --full --strict clean and the
# work tree matching HEAD after our commits. Its timings are printed, never asserted; the growth
# rows (vaults of up to 50,000 pages) are left to the benchmark run.
add_test(NAME history_commit_bench_small
         COMMAND bench_commit --pages 1500 --rounds 3 --growth-rounds 0)
set_target_properties(bench_commit PROPERTIES EXCLUDE_FROM_ALL OFF)
# Restore, history reset and scrubbing a leaked value through the dev host, judged by git.
if(TARGET nuvrel-devhost)
  add_test(NAME history_rewrite_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/history_rewrite.sh $<TARGET_FILE:nuvrel-devhost>)
endif()
# The dev host killed while it edits and commits a 5,000-page vault and while it imports, 20
# times each (NUVREL_KILL_ROUNDS), then a commit refused by a full tmpfs: one git_commit after
# each leaves the history equal to the pages, judged by git status, write-tree and fsck.
if(TARGET nuvrel-devhost)
  add_test(NAME history_kills_devhost
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/history_kills.sh $<TARGET_FILE:nuvrel-devhost>)
  set_tests_properties(history_kills_devhost PROPERTIES TIMEOUT 600)
endif()
