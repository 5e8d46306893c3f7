#pragma once
// A C library opened on first use instead of linked, so that starts which never need it do not
// load it: kept open for the life of the process, as a linked library would be.
#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace nuvrel::platform {

class OpenedLibrary {
public:
    explicit OpenedLibrary(const char* name) : name_(name), handle_(::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) {
            const char* why = ::dlerror();
            problem_ = why ? why : std::string(name) + " could not be opened";
        }
    }

    // Points `fn` at the library's function `symbol`; a missing one is remembered as the problem.
    template <class F>
    void bind(F& fn, const char* symbol) {
        static_assert(std::is_pointer_v<F>);
        if (!handle_) return;
        fn = reinterpret_cast<F>(::dlsym(handle_, symbol));
        if (!fn && problem_.empty()) problem_ = name_ + " lacks a function this program uses";
    }

    // Why the library cannot be used; empty when it was opened and every bound function found.
    const std::string& problem() const { return problem_; }

private:
    std::string name_;
    void* handle_;
    std::string problem_;
};

}  // namespace nuvrel::platform
