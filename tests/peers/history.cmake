# The commit benchmark on a small vault, judged by git itself: fsck --full --strict clean and the
# work tree matching HEAD after our commits. Its timings are printed, never asserted.
add_test(NAME history_commit_bench_small
         COMMAND bench_commit --pages 1500 --rounds 3)
