#pragma once
// The breach check: every credential value of the vault looked up in the breach range service by
// the first five hexadecimal digits of its SHA-1 digest; the rest of the digest is compared here.
// One lookup per distinct value, over `outward`. The service's base is a release setting that
// the dev host alone replaces.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pages/page.hpp"

namespace nuvrel::utilities {

struct BreachEntry {
    std::string page_title;
    std::string page_path;
    std::string label;
    std::uint64_t breach_count = 0;
};

struct BreachCheckReport {
    std::vector<BreachEntry> entries;  // scan order
    std::uint64_t total_checked = 0;   // every credential field, repeats included
    std::uint64_t total_breached = 0;
};

// The service's base address (scheme, host, optional path; no trailing "/range"). A release
// setting; only a test host replaces it.
std::string breach_range_base();
void set_breach_range_base(std::string base);

// One GET of "<base>/range/<PREFIX>" on a fresh connection; the count the service gives for the
// value, 0 when it lists none. Errors are the page model's crypto errors.
pages::PageResult<std::uint64_t> lookup_breach_count(std::string_view value);

// Every page holding a secret block, its credential fields in order; each distinct value is sent
// once per run. The first failed lookup ends the run with nothing returned.
pages::PageResult<BreachCheckReport> run_breach_check(const std::filesystem::path& vault_dir,
                                                      std::span<const std::uint8_t> key);

// {"entries":[{"page_title","page_path","label","breach_count"}],"total_checked","total_breached"}
std::string breach_report_json(const BreachCheckReport& report);

}  // namespace nuvrel::utilities
