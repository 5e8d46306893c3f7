// One CSV export as each CSV import reads it: the first byte picks the format. Whatever is read
// gives folders in slug form and, for the named formats, no field without a value.
#include "base/utf8.hpp"
#include "fuzz_input.hpp"
#include "transfer/import.hpp"

namespace {

bool slug_folder(const std::string& f) {
    if (f.empty()) return true;
    if (f.front() == '-' || f.back() == '-' || f.find("--") != std::string::npos) return false;
    for (char c : f)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nuvrel;
    if (size == 0) return 0;
    const std::uint8_t pick = data[0] % 4;
    const auto text = fuzz::as_text(data + 1, size - 1);
    if (!base::utf8::is_valid(text)) return 0;  // refused when the file is read
    transfer::CsvReader reader(text);
    std::vector<std::string> row;
    std::size_t cells = 0;
    for (;;) {
        auto got = reader.next(row);
        if (!got || !*got) break;
        for (const auto& c : row) cells += c.size();
    }
    fuzz::check(cells <= text.size(), "cells hold no more than the text");
    transfer::ImportResult<transfer::Items> items;
    if (pick == 3) {
        items =
            transfer::parse_generic_csv(text, std::vector<transfer::CsvColumnMapping>{{"T", "title"}, {"X", "field"}});
    } else {
        items = transfer::parse_named_csv(static_cast<transfer::ImportFormat>(pick), text);
    }
    if (!items) return 0;
    for (const auto& it : *items) {
        fuzz::check(slug_folder(it.folder), "folder in slug form");
        fuzz::check(!it.fields.empty() || !it.notes.empty(), "no item without fields and notes");
        if (pick != 3)
            for (const auto& f : it.fields) fuzz::check(!f.value.empty(), "no empty value");
    }
    return 0;
}
