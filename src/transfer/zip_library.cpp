#include "transfer/zip_library.hpp"

#include <dlfcn.h>

namespace nuvrel::transfer {

const ZipLibrary& zip_library() {
    static const ZipLibrary lib = [] {
        ZipLibrary l;
        constexpr const char* kName = "libzip.so.4";
        void* handle = ::dlopen(kName, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            l.problem = why ? why : std::string(kName) + " could not be opened";
            return l;
        }
        bool complete = true;
        const auto bind = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
            if (!fn) complete = false;
        };
        bind(l.zip_close, "zip_close");
        bind(l.zip_discard, "zip_discard");
        bind(l.zip_error_fini, "zip_error_fini");
        bind(l.zip_error_init, "zip_error_init");
        bind(l.zip_error_init_with_code, "zip_error_init_with_code");
        bind(l.zip_error_set, "zip_error_set");
        bind(l.zip_error_strerror, "zip_error_strerror");
        bind(l.zip_error_to_data, "zip_error_to_data");
        bind(l.zip_fclose, "zip_fclose");
        bind(l.zip_fdopen, "zip_fdopen");
        bind(l.zip_file_add, "zip_file_add");
        bind(l.zip_file_set_encryption, "zip_file_set_encryption");
        bind(l.zip_file_strerror, "zip_file_strerror");
        bind(l.zip_fopen_index_encrypted, "zip_fopen_index_encrypted");
        bind(l.zip_fread, "zip_fread");
        bind(l.zip_get_name, "zip_get_name");
        bind(l.zip_get_num_entries, "zip_get_num_entries");
        bind(l.zip_open, "zip_open");
        bind(l.zip_set_file_compression, "zip_set_file_compression");
        bind(l.zip_source_free, "zip_source_free");
        bind(l.zip_source_function, "zip_source_function");
        bind(l.zip_source_make_command_bitmap, "zip_source_make_command_bitmap");
        bind(l.zip_stat_index, "zip_stat_index");
        bind(l.zip_stat_init, "zip_stat_init");
        bind(l.zip_strerror, "zip_strerror");
        if (!complete) l.problem = std::string(kName) + " lacks a function this program uses";
        return l;
    }();
    return lib;
}

}  // namespace nuvrel::transfer
