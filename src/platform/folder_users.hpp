#pragma once
// Which processes of the machine use a folder, read from /proc, and when the machine started.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace nuvrel::platform {

struct FolderUser {
    pid_t pid = 0;
    std::string name;  // its command name (/proc/<pid>/comm)
};

// A process other than this one whose working folder is `cwd_within` or lies below it, or that
// holds a file under `files_within` open. Processes whose entries this user may not read are
// not seen. The folders may be given through links: what /proc shows is resolved.
std::optional<FolderUser> find_process_using(const std::filesystem::path& cwd_within,
                                             const std::filesystem::path& files_within);

// When the machine last started (btime of /proc/stat); none when it cannot be read.
std::optional<std::chrono::system_clock::time_point> boot_time();

}  // namespace nuvrel::platform
