#include "support/wait.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/thread_priority.hpp"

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

// Calls `each` with the id of every thread of this process that carries the name.
template <class Each>
void for_threads_named(std::string_view name, Each&& each) {
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const auto tid = static_cast<pid_t>(std::stol(e->d_name));
        if (task_file(tid, "comm") == name) each(tid);
    }
    ::closedir(d);
}

bool thread_named(std::string_view name) {
    bool found = false;
    for_threads_named(name, [&](pid_t) { found = true; });
    return found;
}

std::vector<int> nice_of_threads_named(std::string_view name) {
    std::vector<int> nices;
    for_threads_named(name, [&](pid_t tid) {
        // After the name in parentheses, the nice value is the 17th field.
        const std::string stat = task_file(tid, "stat");
        const auto paren = stat.rfind(')');
        if (paren == std::string::npos) return;
        std::istringstream fields(stat.substr(paren + 1));
        std::string field;
        for (int i = 0; i < 17; ++i) fields >> field;
        if (fields) nices.push_back(std::stoi(field));
    });
    return nices;
}

int write_behind_nice_from_here() {
    return std::max(platform::kWriteBehindNice, ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
}

}  // namespace nuvrel::testing
