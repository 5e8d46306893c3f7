/*
 * Appends events to a file as lines of JSON, flushing after each so that a reader need not wait
 * for a buffer to fill. The sink owns the open file and closes it when destroyed.
 */
#include "shell/event_log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace nuvrel::shell {
namespace {

class JsonLinesSink final : public base::EventSink {
public:
    explicit JsonLinesSink(std::FILE* f) : file_(f) {}
    ~JsonLinesSink() override { std::fclose(file_); }

    void emit(std::string_view event, std::string_view payload_json) override {
        std::string line = "{\"event\":";
        // The name is escaped here, while the payload goes in as it stands and so must already be
        // JSON without line breaks.
        line += base::json::compact(nlohmann::json(std::string(event)));
        line += ",\"payload\":";
        line += payload_json.empty() ? std::string_view("null") : payload_json;
        line += "}\n";
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fflush(file_);
    }

private:
    std::mutex mutex_;
    std::FILE* file_;
};

}  // namespace

std::expected<std::shared_ptr<base::EventSink>, std::string> open_event_log(const std::filesystem::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "ab");
    if (!f) return std::unexpected(std::string(std::strerror(errno)));
    return std::make_shared<JsonLinesSink>(f);
}

}  // namespace nuvrel::shell
