// Events written as JSON lines, read back by the Python JSON reader.
#include "shell/event_log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Writes three events through the sink and has Python parse the file line by line, then checks
// that a path that cannot be opened gives an error. The inner block destroys the sink before the
// file is read.
TEST(EventLog, OneJsonLinePerEvent) {
    // The process id keeps test runs at the same time apart.
    fs::path file = fs::temp_directory_path() / ("nuvrel-events-" + std::to_string(::getpid()) + ".jsonl");
    fs::remove(file);
    {
        auto sink = nuvrel::shell::open_event_log(file);
        ASSERT_TRUE(sink.has_value()) << sink.error();
        (*sink)->emit("vault-auto-lock", "null");
        (*sink)->emit("import-progress", R"({"imported":1,"skipped":0,"total":3})");
        (*sink)->emit("pages-changed", "");
    }
    // The script sits in single quotes for the shell, so its strings use double quotes. An empty
    // payload must read as null, and a failed assert gives a nonzero exit status.
    std::string check =
        "/usr/bin/python3 -c 'import json,sys; "
        "rows=[json.loads(l) for l in open(sys.argv[1])]; "
        "assert rows==[{\"event\":\"vault-auto-lock\",\"payload\":None},"
        "{\"event\":\"import-progress\",\"payload\":{\"imported\":1,\"skipped\":0,\"total\":3}},"
        "{\"event\":\"pages-changed\",\"payload\":None}], rows' '" +
        file.string() + "'";
    EXPECT_EQ(std::system(check.c_str()), 0);
    fs::remove(file);
}

TEST(EventLog, UnwritablePlaceIsAnError) {
    auto sink = nuvrel::shell::open_event_log("/nonexistent-folder/events.jsonl");
    ASSERT_FALSE(sink.has_value());
    EXPECT_EQ(sink.error(), "No such file or directory");
}

}  // namespace
