#pragma once
// The frame around a record read or written field by field, so that each record names only its
// own fields: once, in a table that both the reader and the writer walk.
//
//   constexpr json::Record kPair{
//       "struct Pair",
//       json::kObjectOrArray,
//       json::field("name", &Pair::name),
//       json::field("note", &Pair::note, json::Presence::Optional),
//   };
//   kPair.read(value);    // std::expected<Pair, JsonError>, as ObjectReader reads it
//   kPair.object(pair);   // {"name":...,"note":... or null}, members in the table's order
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/expected.hpp"
#include "base/json.hpp"

namespace nuvrel::base::json {

// One record of type T: fields(reader, record) asks for each field in the record's order, then the
// reader finishes. `expecting` and `allow_sequence` as for ObjectReader.
template <class T, class Fields>
std::expected<T, JsonError> read_record(const Value& v, std::string expecting, bool allow_sequence, Fields&& fields) {
    T out;
    ObjectReader r(v, std::move(expecting), allow_sequence);
    fields(r, out);
    NUVREL_CHECK(r.finish());
    return out;
}

// A reader of a record that may be null: null is none, anything else what `item` reads.
template <class F>
constexpr auto nullable(F item) {
    using T = typename std::invoke_result_t<F&, const Value&>::value_type;
    return [item = std::move(item)](const Value& v) -> std::expected<std::optional<T>, JsonError> {
        if (v.is_null()) return std::optional<T>{};
        NUVREL_TRY(record, item(v));
        return std::optional<T>(std::move(record));
    };
}

// An array of one object per element of `list`, its members written by fields(object, element).
template <class J = nlohmann::ordered_json, class List, class Fields>
J objects_of(const List& list, Fields&& fields) {
    J out = J::array();
    for (const auto& e : list) {
        J o = J::object();
        fields(o, e);
        out.push_back(std::move(o));
    }
    return out;
}

// ---- records described by a table of fields -------------------------------------------------

// Whether a field must be there, and what is written when its member holds nothing.
enum class Presence : std::uint8_t {
    Required,   // missing is an error; always written, an empty std::optional as null
    Optional,   // absent leaves the member as it is; always written, an empty std::optional as null
    SkipEmpty,  // absent leaves the member as it is; written only when it holds something: a set
                // std::optional, a list or text that is not empty
};

// Read by ValueReader, written as nlohmann converts the member.
struct Plain {};

// A field's own reader (const Value& -> std::expected<M, JsonError>) and writer (the member, or
// the value inside a std::optional member -> what nlohmann takes); Plain for the usual way.
template <class Read, class Write = Plain>
struct Codec {
    Read read;
    Write write{};
};

// Whether a record is also read from the array of its values in field order (ObjectReader's
// allow_sequence).
enum class Form : bool { ObjectOnly, ObjectOrArray };
inline constexpr Form kObjectOnly = Form::ObjectOnly;
inline constexpr Form kObjectOrArray = Form::ObjectOrArray;

template <class T, class M, class Read = Plain, class Write = Plain>
struct Field {
    using Owner = T;
    Aliased names;  // the name it is written under, and a second one the reader also takes
    M T::*member;
    Presence presence;
    Read read;
    Write write;
};

template <class T, class M>
constexpr Field<T, M> field(Aliased names, M T::*member, Presence presence = Presence::Required) {
    return {names, member, presence, {}, {}};
}
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, Presence presence = Presence::Required) {
    return field(Aliased{name, {}}, member, presence);
}
template <class T, class M, class Read, class Write>
constexpr Field<T, M, Read, Write> field(Aliased names, M T::*member, Presence presence, Codec<Read, Write> codec) {
    return {names, member, presence, std::move(codec.read), std::move(codec.write)};
}
template <class T, class M, class Read, class Write>
constexpr Field<T, M, Read, Write> field(std::string_view name, M T::*member, Presence presence,
                                         Codec<Read, Write> codec) {
    return field(Aliased{name, {}}, member, presence, std::move(codec));
}

namespace detail {

template <class M>
inline constexpr bool is_optional = false;
template <class M>
inline constexpr bool is_optional<std::optional<M>> = true;

template <class T, class M, class Read, class Write>
void read_field(ObjectReader& r, const Field<T, M, Read, Write>& f, T& out) {
    const bool required = f.presence == Presence::Required;
    if constexpr (std::is_same_v<Read, Plain>)
        r.field_as(f.names, required, out.*f.member);
    else
        r.field_as(f.names, required, out.*f.member, f.read);
}

template <class J, class T, class M, class Read, class Write>
void write_field(J& o, const Field<T, M, Read, Write>& f, const T& in) {
    const M& m = in.*f.member;
    const auto put = [&](const auto& value) {
        if constexpr (std::is_same_v<Write, Plain>)
            o[std::string(f.names.name)] = value;
        else
            o[std::string(f.names.name)] = f.write(value);
    };
    if constexpr (is_optional<M>) {
        if (m)
            put(*m);
        else if (f.presence != Presence::SkipEmpty)
            o[std::string(f.names.name)] = nullptr;
    } else {
        if constexpr (requires { m.empty(); })
            if (f.presence == Presence::SkipEmpty && m.empty()) return;
        put(m);
    }
}

}  // namespace detail

// The fields of record T in the order they are read and written.
template <class T, class... F>
class Record {
public:
    constexpr Record(std::string_view expecting, Form form, F... fields)
        : expecting_(expecting), allow_sequence_(form == Form::ObjectOrArray), fields_(std::move(fields)...) {}
    // A record that is only written, as a reply.
    constexpr explicit Record(F... fields) : Record({}, Form::ObjectOnly, std::move(fields)...) {}

    // As an ObjectReader reading each field in turn: the same errors, in the same order.
    std::expected<T, JsonError> read(const Value& v) const {
        return read_record<T>(v, std::string(expecting_), allow_sequence_,
                              [this](ObjectReader& r, T& out) { read_fields(r, out); });
    }
    void read_fields(ObjectReader& r, T& out) const {
        std::apply([&](const auto&... f) { (detail::read_field(r, f, out), ...); }, fields_);
    }
    std::string_view expecting() const noexcept { return expecting_; }
    static constexpr std::size_t size() noexcept { return sizeof...(F); }

    // read() as a reader to hand on (array_of, nullable, a field's own reader).
    constexpr auto reader() const {
        return [record = *this](const Value& v) { return record.read(v); };
    }

    // visit(name, presence, member) for each field in order, for writers of other kinds of text.
    template <class Visit>
    void each(const T& in, Visit&& visit) const {
        std::apply([&](const auto&... f) { (visit(f.names.name, f.presence, in.*f.member), ...); }, fields_);
    }

    template <class J = nlohmann::ordered_json>
    void write_fields(J& o, const T& in) const {
        std::apply([&](const auto&... f) { (detail::write_field(o, f, in), ...); }, fields_);
    }
    template <class J = nlohmann::ordered_json>
    J object(const T& in) const {
        J o = J::object();
        write_fields(o, in);
        return o;
    }
    template <class J = nlohmann::ordered_json, class List>
    J objects(const List& list) const {
        return objects_of<J>(list, [this](J& o, const T& e) { write_fields(o, e); });
    }

private:
    std::string_view expecting_;
    bool allow_sequence_;
    std::tuple<F...> fields_;
};

template <class F0, class... F>
Record(std::string_view, Form, F0, F...) -> Record<typename F0::Owner, F0, F...>;
template <class F0, class... F>
Record(F0, F...) -> Record<typename F0::Owner, F0, F...>;

// A field read by its own reader and written the usual way.
template <class Read>
constexpr Codec<Read> reading(Read read) {
    return Codec<Read>{std::move(read)};
}
// A field holding one record of its own table.
template <class R>
constexpr auto nested(R record) {
    return Codec{record.reader(), [record](const auto& one) { return record.object(one); }};
}
// A field holding one record or none, read from the record or null.
template <class R>
constexpr auto nested_or_null(R record) {
    return Codec{nullable(record.reader()), [record](const auto& one) { return record.object(one); }};
}
// A field holding a list of records, read from an array of them (each by `item`, where the record's
// own reader is not the whole rule).
template <class R, class Item>
constexpr auto list_of(R record, Item item) {
    return Codec{array_of(std::move(item)), [record](const auto& list) { return record.objects(list); }};
}
template <class R>
constexpr auto list_of(R record) {
    return list_of(record, record.reader());
}

}  // namespace nuvrel::base::json
