#pragma once
// The line of a benchmark's result that tools/bench puts in its table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvrel::bench {

// Milliseconds on the steady clock since `t`.
inline double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// A bench that cannot measure says why and stops with 2, which no result line carries.
[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(2);
}

// The middle of the samples (the upper one of an even count).
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The load average over 1, 5 and 15 minutes, printed beside a bench's numbers.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// One round's pair (ours, peer), run in the order alternated by round so drift hits both sides alike.
template <class Ours, class Peer>
auto alternated(int round, Ours&& ours, Peer&& peer) {
    if (round % 2 == 0) {
        auto o = ours();
        return std::pair{o, peer()};
    }
    auto p = peer();
    return std::pair{ours(), p};
}

// Prints "result: measure; ours V unit; peer V unit; ratio R; target <= T; met" and says whether
// the target is met: at most `target` when `at_most`, else at least.
inline bool print_result(std::string_view measure, double ours, double peer, std::string_view unit, double ratio,
                         bool at_most, double target) {
    const bool ok = at_most ? ratio <= target : ratio >= target;
    std::printf("result: %.*s; ours %.3f %.*s; peer %.3f %.*s; ratio %.3f; target %s %.2f; %s\n",
                static_cast<int>(measure.size()), measure.data(), ours, static_cast<int>(unit.size()), unit.data(),
                peer, static_cast<int>(unit.size()), unit.data(), ratio, at_most ? "<=" : ">=", target,
                ok ? "met" : "NOT met");
    return ok;
}

}  // namespace nuvrel::bench
