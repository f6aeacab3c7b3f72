// Reading configuration records from JSON with strict rules: every key is
// optional (absent keys keep the record's defaults), unknown keys and keys
// given twice are errors, an array stands for the fields in declaration order,
// and numbers must fit their field's type. Errors name the dotted path of the
// offending value as their outer message and end with its line and column.
//
// A record becomes readable by declaring, in its own namespace,
//   Status read_value(const config::Node& node, MyRecord& record);
// that calls `read_fields(node, "MyRecord", {field("key", record.member), ...})`.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace pelion::config {

// Objects keep document order so errors report the first offending key.
using Json = nlohmann::ordered_json;

// Where a value ends in the document text: the line and column (both from 1, columns in bytes)
// of its last character.
struct TextPosition {
    std::size_t line = 0;
    std::size_t column = 0;
};
// The position of every value of a document, by path.
using PositionIndex = std::unordered_map<std::string, TextPosition>;

// Parses one JSON document. A key repeated within an object fails with "duplicate field `key`"
// (in the context of the object's path); syntax errors name the line and column. With
// `positions`, the position of every value is recorded there.
Result<Json> parse_document(std::string_view text, PositionIndex* positions = nullptr);

// A value together with its path as messages name it ("receiver.multicast.bind_addr") and, when
// known, the positions of the document's values and the value's own path in the document (which
// differs from `path` below a record written as an array: "receiver.multicast[0]").
struct Node {
    const Json& json;
    std::string path;
    const PositionIndex* positions = nullptr;
    std::string location;

    // An error about this value, in the context of its path, ending with its position.
    Error fail(std::string message) const;
    // An error about the member `key` of this object value, at the member's position.
    Error fail_at_member(std::string_view key, std::string message) const;
    std::string child_path(std::string_view key) const;
    // Element `index` of this array value.
    Node element(std::size_t index) const;
    // Element `index` of this array value read as the record field `key`.
    Node positional_field(std::size_t index, std::string_view key) const;
};

// "null", "boolean `true`", "integer `-3`", "floating point `1.5`", "string \"x\"", "sequence",
// "map".
std::string describe(const Json& value);
// "invalid type: <describe(value)>, expected <expected>".
Error type_error(const Node& node, std::string_view expected);

Status read_value(const Node& node, bool& out);
Status read_value(const Node& node, float& out);  // any number, narrowed to single precision
Status read_value(const Node& node, std::optional<float>& out);  // null reads as absent
Status read_value(const Node& node, std::uint64_t& out);         // non-negative integers only
Status read_value(const Node& node, std::uint8_t& out);          // 0..255
Status read_value(const Node& node, std::string& out);

template <class T>
Status read_value(const Node& node, std::vector<T>& out) {
    if (!node.json.is_array()) return type_error(node, "a sequence");
    std::vector<T> values(node.json.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        T value{};
        PELION_TRY_STATUS(read_value(node.element(i), value));
        values[i] = std::move(value);
    }
    out = std::move(values);
    return {};
}

// One field of a record: its key and how to read a value into it.
struct Field {
    std::string_view key;
    std::function<Status(const Node&)> read;
};

template <class T>
Field field(std::string_view key, T& target) {
    return Field{key, [&target](const Node& node) { return read_value(node, target); }};
}

// Reads an object by key or an array by position into `fields` (declaration order).
// Absent keys and missing trailing elements leave their fields untouched.
Status read_fields(const Node& node, std::string_view record_name,
                   std::initializer_list<Field> fields);

// Reads a unit enumeration variant written as "name" or {"name": null}; `index` is its
// position in `variants`. Other names fail with an unknown-variant error listing them.
Status read_unit_variant(const Node& node, std::initializer_list<std::string_view> variants,
                         std::size_t& index);

// Parses `text` and reads it over a default-constructed record.
template <class T>
Result<T> read_document(std::string_view text) {
    PositionIndex positions;
    PELION_TRY(Json json, parse_document(text, &positions));
    T record{};
    PELION_TRY_STATUS(read_value(Node{json, "", &positions}, record));
    return record;
}

}  // namespace pelion::config
