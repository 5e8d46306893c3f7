/*
 * Fills one table of libzip function pointers from the shared library and hands the same table to
 * every caller. The first call to `zip_library` runs the lambda, and C++ makes other threads wait
 * for that initialisation. Later calls return the stored result, so a failed first opening is kept
 * too and not tried again.
 */
#include "transfer/zip_library.hpp"

#include "platform/opened_library.hpp"

namespace nuvrel::transfer {

const ZipLibrary& zip_library() {
    static const ZipLibrary lib = [] {
        ZipLibrary l;
        // Each string below must name the same function as its member, whose type comes from
        // zip.h.
        platform::OpenedLibrary so("libzip.so.4");
        so.bind(l.zip_close, "zip_close");
        so.bind(l.zip_discard, "zip_discard");
        so.bind(l.zip_error_fini, "zip_error_fini");
        so.bind(l.zip_error_init, "zip_error_init");
        so.bind(l.zip_error_init_with_code, "zip_error_init_with_code");
        so.bind(l.zip_error_set, "zip_error_set");
        so.bind(l.zip_error_strerror, "zip_error_strerror");
        so.bind(l.zip_error_to_data, "zip_error_to_data");
        so.bind(l.zip_fclose, "zip_fclose");
        so.bind(l.zip_fdopen, "zip_fdopen");
        so.bind(l.zip_file_add, "zip_file_add");
        so.bind(l.zip_file_set_encryption, "zip_file_set_encryption");
        so.bind(l.zip_file_strerror, "zip_file_strerror");
        so.bind(l.zip_fopen_index_encrypted, "zip_fopen_index_encrypted");
        so.bind(l.zip_fread, "zip_fread");
        so.bind(l.zip_get_name, "zip_get_name");
        so.bind(l.zip_get_num_entries, "zip_get_num_entries");
        so.bind(l.zip_open, "zip_open");
        so.bind(l.zip_set_file_compression, "zip_set_file_compression");
        so.bind(l.zip_source_free, "zip_source_free");
        so.bind(l.zip_source_function, "zip_source_function");
        so.bind(l.zip_source_make_command_bitmap, "zip_source_make_command_bitmap");
        so.bind(l.zip_stat_index, "zip_stat_index");
        so.bind(l.zip_stat_init, "zip_stat_init");
        so.bind(l.zip_strerror, "zip_strerror");
        // Read after the last bind, so the text reflects the opening and the lookups together.
        l.problem = so.problem();
        return l;
    }();
    return lib;
}

}  // namespace nuvrel::transfer
