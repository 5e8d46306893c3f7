// A zip archive from anywhere, unpacked as the zip import does. Whatever it holds, only folders
// and regular files appear, all below the extraction folder, and no more bytes than the limit.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_input.hpp"
#include "transfer/archive_import.hpp"

namespace fs = std::filesystem;

// libzip 1.7 leaks a few hundred bytes when an entry with an unknown compression method fails to
// open with a password; the import stops at that failure, so it happens once per import.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libzip.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    static const fs::path root = [] {
        std::string t = (fs::temp_directory_path() / "nuvrel-fuzz-zip-XXXXXX").string();
        if (!::mkdtemp(t.data())) std::abort();
        return fs::path(t);
    }();
    static const bool cleanup_registered = [] {
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(root, ec);
        });
        return true;
    }();
    (void)cleanup_registered;
    const fs::path zip = root / "in.zip", dest = root / "out";
    std::error_code ec;
    fs::remove_all(dest, ec);
    fs::create_directories(dest);
    if (FILE* f = std::fopen(zip.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    // The same input with and without the seeds' password.
    for (const auto pw : {std::optional<std::string_view>("pw"), std::optional<std::string_view>()}) {
        (void)transfer::extract_zip_archive(zip, pw, dest);
        std::uintmax_t bytes = 0;
        for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
            const fs::file_status st = it->symlink_status();
            fuzz::check(fs::is_directory(st) || fs::is_regular_file(st), "only folders and regular files");
            if (fs::is_regular_file(st)) bytes += it->file_size();
        }
        fuzz::check(bytes <= transfer::kZipImportByteLimit, "within the byte limit");
        fs::remove_all(dest, ec);
        fs::create_directories(dest);
    }
    fuzz::check(!fs::exists(root / "x.md") && !fs::exists(root.parent_path() / "x.md"), "nothing outside");
    return 0;
}
