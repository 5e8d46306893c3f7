/*
 * Writes JSON values as text and appends a record to a stored array without interpreting the
 * elements already there. One Writer template serves both ordinary and secret output; it walks a
 * value recursively and appends the pieces to the string it was given. append_untyped parses the
 * old text, gathers pointers to the elements that stay plus the new record, and hands them to the
 * same Writer. append_to_store runs that step as the callback of rewrite_store, which supplies the
 * lock and the encryption.
 */
#include "records/untyped_append.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace nuvrel::records {

namespace json = base::json;

namespace untyped_append_detail {
namespace {

// Appends to a std::string or a SecretString alike.
template <class Out>
class Writer {
public:
    // Holds a reference to the output, so the string must outlive the writer.
    Writer(Out& out, JsonLayout layout) : out_(out), pretty_(layout == JsonLayout::Pretty) {}

    // depth is the nesting level of the value itself: its elements go one level deeper, and its
    // closing bracket returns to this level. Callers start at 0.
    void value(const json::Value& v, int depth) {
        switch (v.kind()) {
            case json::Kind::Null:
                put("null");
                return;
            case json::Kind::Bool:
                put(v.as_bool() ? "true" : "false");
                return;
            case json::Kind::Unsigned:
                integer(v.as_u64());
                return;
            case json::Kind::Signed:
                integer(v.as_i64());
                return;
            case json::Kind::Float:
                floating(v.as_double());
                return;
            case json::Kind::Number:
                put(v.number_text());
                return;
            case json::Kind::String:
                string(v.as_string());
                return;
            case json::Kind::Array: {
                // array takes pointers so that append_untyped can pass elements of a parsed
                // document together with a record from elsewhere, without copying either. A nested
                // array is brought into the same shape here.
                std::vector<const json::Value*> items;
                items.reserve(v.items().size());
                for (const auto& e : v.items()) items.push_back(&e);
                array(items, depth);
                return;
            }
            case json::Kind::Object:
                object(v, depth);
                return;
        }
    }

    void array(const std::vector<const json::Value*>& items, int depth) {
        if (items.empty()) {
            put("[]");
            return;
        }
        put("[");
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) put(",");
            line(depth + 1);
            value(*items[i], depth + 1);
        }
        // Puts the closing bracket on a line of its own at the outer level: in the pretty layout
        // an array holding 1 comes out as "[", then "  1", then "]".
        line(depth);
        put("]");
    }

private:
    void object(const json::Value& v, int depth) {
        if (v.members().empty()) {
            put("{}");
            return;
        }
        put("{");
        bool first = true;
        for (const auto& m : v.members()) {
            if (!first) put(",");
            first = false;
            line(depth + 1);
            string(m.key);
            put(pretty_ ? ": " : ":");
            value(m.value, depth + 1);
        }
        line(depth);
        put("}");
    }

    // Does nothing in the compact layout, which lets array and object share one code path for both
    // layouts.
    void line(int depth) {
        if (!pretty_) return;
        put("\n");
        for (int i = 0; i < depth; ++i) put("  ");
    }

    template <class I>
    void integer(I n) {
        // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the conversion
        // always fits and ec needs no check.
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
        put(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    }

    // Shortest round-trip digits, a float staying a float ("2.0"); no JSON form for the rest.
    void floating(double d) {
        if (!std::isfinite(d)) {
            put("null");
            return;
        }
        // The shortest form of a double takes at most 24 characters, as in
        // "-2.2250738585072014e-308", so 32 are enough.
        char buf[32];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
        const std::string_view digits(buf, static_cast<std::size_t>(end - buf));
        put(digits);
        // For 2.0 the conversion gives "2", which would read back as an integer, so ".0" is added.
        // A result such as "1e+30" already shows that it is a float and stays as it is.
        if (digits.find_first_of(".e") == std::string_view::npos) put(".0");
    }

    void string(std::string_view s) {
        static constexpr char kHex[] = "0123456789abcdef";
        put("\"");
        // Start of the bytes not yet written. Plain bytes are copied in runs: for a"b the quote at
        // index 1 first flushes "a", then writes the escape and moves run to 2, and the call after
        // the loop writes "b".
        std::size_t run = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            const char* esc = nullptr;
            // Room for a six-character escape and its terminating zero, which put relies on to
            // find the length.
            char u[7] = {'\\', 'u', '0', '0', 0, 0, 0};
            switch (c) {
                case '"':
                    esc = "\\\"";
                    break;
                case '\\':
                    esc = "\\\\";
                    break;
                case '\b':
                    esc = "\\b";
                    break;
                case '\f':
                    esc = "\\f";
                    break;
                case '\n':
                    esc = "\\n";
                    break;
                case '\r':
                    esc = "\\r";
                    break;
                case '\t':
                    esc = "\\t";
                    break;
                default:
                    if (c < 0x20) {
                        u[4] = kHex[c >> 4];
                        u[5] = kHex[c & 0xF];
                        esc = u;
                    }
            }
            if (!esc) continue;
            put(s.substr(run, i - run));
            put(esc);
            run = i + 1;
        }
        put(s.substr(run));
        put("\"");
    }

    void put(std::string_view s) { out_.append(s); }

    Out& out_;
    bool pretty_;
};

}  // namespace
}  // namespace untyped_append_detail

std::string json_text(const json::Value& v, JsonLayout layout) {
    std::string out;
    untyped_append_detail::Writer<std::string>(out, layout).value(v, 0);
    return out;
}

base::SecretString secret_json_text(const json::Value& v, JsonLayout layout) {
    base::SecretString out;
    untyped_append_detail::Writer<base::SecretString>(out, layout).value(v, 0);
    return out;
}

std::optional<base::SecretString> append_untyped(const std::string* current, const json::Value& record, std::size_t cap,
                                                 JsonLayout layout) {
    // Declared outside the block because items below points into this document until the text is
    // written.
    std::optional<json::Document> doc;
    if (current) {
        // Numbers stay as written, so an old element keeps "1.50" or "1e3" exactly.
        auto parsed = json::parse(*current, json::ParseOptions{.numbers_as_written = true});
        if (!parsed || parsed->root().kind() != json::Kind::Array) return std::nullopt;
        doc.emplace(std::move(*parsed));
    }
    std::vector<const json::Value*> items;
    if (doc) {
        const auto& old = doc->root().items();
        // Room for the new record: only the newest cap - 1 old elements stay.
        const std::size_t keep = cap == 0 ? 0 : std::min(old.size(), cap - 1);
        items.reserve(keep + 1);
        // Takes the tail of the old array. With a cap of 1000 and 1000 old elements, keep is 999
        // and the copy starts at index 1, dropping the oldest; with 3 old elements all stay. A cap
        // of 0 keeps nothing, and the result is "[]".
        for (std::size_t i = old.size() - keep; i < old.size(); ++i) items.push_back(&old[i]);
    }
    if (cap > 0) items.push_back(&record);
    base::SecretString out;
    untyped_append_detail::Writer<base::SecretString>(out, layout).array(items, 0);
    return out;
}

std::expected<void, base::IoError> append_to_store(const std::filesystem::path& vault_dir, std::string_view name,
                                                   const json::Value& record, std::size_t cap, JsonLayout layout,
                                                   const StoreForm& form) {
    return rewrite_store(
        vault_dir, name,
        [&](const std::string* current) -> std::optional<std::string> {
            auto next = append_untyped(current, record, cap, layout);
            // On refusal the frame calls again with null, and append_untyped then yields an array
            // holding just the record.
            if (!next) return std::nullopt;
            // The frame takes an ordinary string and wipes it when the store is sealed.
            return std::string(next->view());
        },
        form);
}

}  // namespace nuvrel::records
