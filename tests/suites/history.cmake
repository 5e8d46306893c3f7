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
