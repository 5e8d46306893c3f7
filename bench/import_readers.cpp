// Seconds to read a 10,000-row LastPass export and a 10,000-row generic CSV into import items:
// parse_import_file against /usr/bin/python3's csv module building the same items from the same
// files (tests/peers/import_items.py), in one run. Prints both times and the ratio; fails when
// ours takes more than half of python's time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_result.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "transfer/import.hpp"

using namespace nuvrel;

namespace {

// Two generated CSV files go through parse_import_file in this process and through a Python module
// in a child process. Each side returns its mean seconds per pass, and main adds the two formats
// before taking the ratio. Each LastPass row holds a comma, a doubled quote and a line break
// inside quoted fields, so a reader that splits on commas or lines cannot get the 10,000 items
// both sides check for.
std::string lastpass_rows(int n) {
    std::string s = "url,username,password,totp,extra,name,grouping,fav\n";
    for (int i = 0; i < n; ++i)
        s += "https://site" + std::to_string(i) + ".example.org/login,user" + std::to_string(i) +
             "@example.org,\"p,w\"\"" + std::to_string(i * 7919) + "\",,\"note line\nsecond " + std::to_string(i) +
             "\",Site " + std::to_string(i) + ",Work\\Group" + std::to_string(i % 17) + ",0\n";
    return s;
}

// The remainders keep values in range: folders run from Mail0 to Mail8, and the PIN keeps four
// digits, with row 8999 giving 9999 and row 9000 giving 1000 again.
std::string generic_rows(int n) {
    std::string s = "Title,Login,Password,Website,Email,Notes,Folder,PIN\n";
    for (int i = 0; i < n; ++i)
        s += "Account " + std::to_string(i) + ",user" + std::to_string(i) + ",secret-" + std::to_string(i * 31) +
             ",https://a" + std::to_string(i) + ".example.org,me" + std::to_string(i) +
             "@example.org,\"some \"\"quoted\"\" notes\",Home/Mail" + std::to_string(i % 9) + "," +
             std::to_string(1000 + i % 9000) + "\n";
    return s;
}

double our_seconds(const std::string& path, transfer::ImportFormat f, int reps) {
    std::size_t sink = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) {
        auto items = transfer::parse_import_file(path, f, std::nullopt);
        // The count is fixed, so files passed here must hold exactly 10,000 rows.
        if (!items || items->size() != 10000) std::exit(2);
        // Using each result keeps the parsing from being optimised away.
        sink += items->back().fields.size();
    }
    std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    if (sink == 0) std::exit(2);
    return dt.count() / reps;
}

// With -c, sys.argv[0] is "-c" itself, so the values appended after the script start at argv[1].
// The asserted first pass runs before the clock and warms up the module. Returns 0 when no time
// could be read.
double peer_seconds(const std::string& format, const std::string& path, int reps) {
    const std::string peers = std::string(NUVREL_SOURCE_DIR) + "/tests/peers";
    const std::string cmd =
        "/usr/bin/python3 -c 'import sys, time; sys.path.insert(0, sys.argv[1]); "
        "import import_items as m; fmt, path, n = sys.argv[2], sys.argv[3], int(sys.argv[4]); "
        "assert len(m.items(fmt, path)) == 10000; t0 = time.perf_counter(); "
        "[m.items(fmt, path) for _ in range(n)]; print((time.perf_counter() - t0) / n)' " +
        peers + " " + format + " " + path + " " + std::to_string(reps);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    double s = 0;
    // A failed import or assertion prints nothing to stdout, so the read finds no number.
    if (std::fscanf(p, "%lf", &s) != 1) s = 0;
    pclose(p);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number becomes 0 in atoi and is raised to 1, so the means never divide by
    // zero.
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    testing::TempDir dir("nuvrel-bench");
    const auto lp = (dir / "lastpass.csv").string();
    const auto gen = (dir / "generic.csv").string();
    // Exit code 2 means nothing could be measured; 1 is kept for a missed target.
    if (!testing::spit(lp, lastpass_rows(10000)) || !testing::spit(gen, generic_rows(10000))) return 2;
    (void)our_seconds(lp, transfer::ImportFormat::LastPass, 1);
    // Ours runs four times as many passes, 20 against 5 by default. Both sides return means per
    // pass, so the ratio is unaffected.
    const double ours = our_seconds(lp, transfer::ImportFormat::LastPass, reps * 4) +
                        our_seconds(gen, transfer::ImportFormat::GenericCsv, reps * 4);
    const double peer = peer_seconds("LastPass", lp, reps) + peer_seconds("GenericCsv", gen, reps);
    if (peer <= 0) {
        std::fprintf(stderr, "python peer did not run\n");
        return 2;
    }
    const double ratio = ours / peer;
    // Only the printed times are turned into milliseconds. For example, 0.04 s against 0.1 s
    // prints 40 and 100 with a ratio of 0.4, under the 0.5 limit.
    return bench::print_result("10,000-row LastPass + generic CSV / python csv", ours * 1000, peer * 1000, "ms", ratio,
                               true, 0.5)
               ? 0
               : 1;
}
