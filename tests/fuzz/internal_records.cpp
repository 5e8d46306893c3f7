// Record files in the internal folder, plain or as one "enc:v1:" value under a fixed key, and
// the records the vault reads from its own folder.
#include "pages/internal_records.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fuzz_input.hpp"
#include "vault/brute_force.hpp"
#include "vault/clients.hpp"

namespace {

// One file rewritten per input, in a folder of this process removed at exit; in memory where the
// system offers it, as a disk-backed folder costs most of the run's time.
std::filesystem::path scratch_root() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

struct RecordDir {
    std::filesystem::path dir = scratch_root() / ("nuvrel-fuzz-records-" + std::to_string(getpid()));
    RecordDir() { std::filesystem::create_directories(dir); }
    ~RecordDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

const std::filesystem::path& record_file() {
    static RecordDir records;
    static const std::filesystem::path file = records.dir / "record.json";
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    const auto text = fuzz::as_text(data, size);
    {
        std::ofstream out(record_file(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    if (auto record = pages::read_internal_file(record_file(), fuzz::kKey)) {
        if (auto clients = vault::parse_client_registry(record->view()))
            (void)vault::parse_client_registry(vault::client_registry_to_json(*clients));
        if (auto guard = vault::parse_brute_force(record->view()))
            fuzz::check(vault::parse_brute_force(vault::brute_force_to_json(*guard)) == guard,
                        "attempt record reads back");
    }
    return 0;
}
