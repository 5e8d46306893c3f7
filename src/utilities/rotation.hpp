#pragma once
// Which credential fields are due for rotation: their age counts from when the value was
// generated (when the generated-password history holds it) or else from the page's update.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "pages/page.hpp"

namespace nuvrel::utilities {

struct RotationStatus {
    std::string page_path;
    std::string page_title;
    std::string label;
    std::string field;
    base::UtcDateTime since;
    std::int64_t age_days = 0;
    std::string basis;  // "generated" or "page_updated"
};

struct RotationReport {
    std::uint32_t max_age_days = 0;
    std::vector<RotationStatus> due;  // oldest first, then by page path
};

// The page that keeps the generated passwords: its folder or one of its tags says so exactly.
bool is_generated_history_page(const pages::Page& page);

// Fields at least `max_age_days` old at `now`; a limit of 0 reads nothing and lists nothing.
pages::PageResult<RotationReport> scan_rotation_due(const std::filesystem::path& vault_dir,
                                                    std::span<const std::uint8_t> key, std::uint32_t max_age_days,
                                                    const base::UtcDateTime& now);

// {"max_age_days":..,"due":[{"page_path","page_title","label","field","since","age_days","basis"}]}
std::string rotation_report_json(const RotationReport& report);

}  // namespace nuvrel::utilities
