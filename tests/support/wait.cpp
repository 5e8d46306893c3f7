#include "support/wait.hpp"

#include <dirent.h>

#include <fstream>
#include <string>

namespace nuvrel::testing {

namespace {

std::string task_file(pid_t tid, const char* name) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/" + name);
    std::string text;
    std::getline(in, text);
    return text;
}

}  // namespace

bool thread_waits_on_lock(pid_t tid) {
    // Where the kernel hides wait channels ("0"), a sleeping thread is the best evidence left.
    const std::string channel = task_file(tid, "wchan");
    // A mutex waits in a futex, a file lock in the kernel's lock wait.
    if (channel.find("futex") != std::string::npos || channel.find("lock") != std::string::npos) return true;
    if (!channel.empty() && channel != "0") return false;
    const std::string stat = task_file(tid, "stat");
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

bool thread_named(std::string_view name) {
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string text;
        std::getline(comm, text);
        found = found || text == name;
    }
    ::closedir(d);
    return found;
}

}  // namespace nuvrel::testing
