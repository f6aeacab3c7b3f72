/*
 * Parses JSON by driving the library's event parser with a counting iterator, so that each event
 * knows how many characters have been read. DocumentBuilder turns those events into a Json tree
 * using a stack of open containers with their dotted paths. It records where each value sits in an
 * optional PositionIndex and refuses repeated keys and excessive depth. Node then carries a value,
 * its message path, the index and its document location. The read_value overloads, read_fields and
 * read_unit_variant check types and raise errors through located_error, which looks up the
 * position and wraps the message in the path context.
 */
#include "config/json_reader.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>

namespace pelion::config {
namespace {

// A character iterator over the document text that publishes how far the parser has read, so
// that each parser event can be given its position.
class CountingIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Every copy shares the builder's counter. Only advancing increments it, so the end iterator
    // never moves the count.
    CountingIterator(const char* at, std::size_t* consumed) : at_(at), consumed_(consumed) {}
    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        ++*consumed_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    // Only the pointer is compared, so two iterators with different counters still compare equal
    // at the same character.
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

  private:
    const char* at_;
    std::size_t* consumed_;
};

// Turns byte offsets, given in increasing order, into line and column.
class LineCounter {
  public:
    explicit LineCounter(std::string_view text) : text_(text) {}

    // The position of the byte at `offset`.
    TextPosition at(std::size_t offset) {
        for (; scanned_ < offset; ++scanned_) {
            if (text_[scanned_] == '\n') {
                ++line_;
                line_start_ = scanned_ + 1;
            }
        }
        return TextPosition{line_, offset - line_start_ + 1};
    }

  private:
    std::string_view text_;
    std::size_t scanned_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
};

// Deeper documents are refused: every value's path is kept, so memory would grow with the square
// of the depth.
constexpr std::size_t kMaxDepth = 128;

// The leading blank lets the result be appended straight onto a message.
std::string at_position(const TextPosition& position) {
    return fmt::format(" at line {}, column {}", position.line, position.column);
}

// Builds the document from parser events, refusing a key that repeats within one object
// (the DOM parser of the library would silently keep the last value), and records where each
// value ends.
class DocumentBuilder {
  public:
    DocumentBuilder(std::string_view text, PositionIndex* positions)
        : text_(text), lines_(text), positions_(positions) {}

    std::size_t* consumed() { return &consumed_; }

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(Json::number_integer_t value) { return put_number(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return put_number(value); }
    // The number's original spelling is ignored.
    bool number_float(Json::number_float_t value, const Json::string_t&) {
        return put_number(value);
    }
    bool string(Json::string_t& value) { return put(std::move(value)); }
    bool binary(Json::binary_t& value) { return put(std::move(value)); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // The check runs on the innermost open object before the key is inserted. The object's path is
    // added as context only when it is non-empty, so a duplicate at the top level has no outer
    // path.
    bool key(Json::string_t& key) {
        Json& object = *open_.back().value;
        if (object.contains(key)) {
            error_ = Error::format("duplicate field `{}`{}", key, at_position(last_read()));
            if (!open_.back().path.empty()) error_ = std::move(*error_).context(open_.back().path);
            return false;
        }
        pending_key_ = key;
        // `object[key]` inserts a null placeholder. The next value event fills it through slot().
        pending_ = &object[key];
        return true;
    }

    // The tag is removed only when the message both starts with the library prefix and contains "]
    // "; otherwise the text is kept whole.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // Drop the library's "[json.exception.parse_error.101] " tag; keep the position and reason.
        std::string_view what = ex.what();
        if (auto end = what.find("] ");
            what.starts_with("[json.exception.") && end != std::string_view::npos)
            what.remove_prefix(end + 2);
        error_ = Error(std::string(what));
        return false;
    }

    // Our own refusals also make the parse report failure, so the stored error is checked first.
    // The generic message covers a failure that left no error.
    Result<Json> finish(bool parsed) {
        if (error_) return std::move(*error_);
        if (!parsed) return Error("invalid JSON document");
        return std::move(root_);
    }

  private:
    struct OpenContainer {
        Json* value;
        std::string path;
    };

    // Where the next value goes, and the path it will have.
    std::pair<Json*, std::string> slot() {
        // With nothing open, the value becomes the document root at the empty path.
        if (open_.empty()) return {&root_, ""};
        OpenContainer& parent = open_.back();
        if (parent.value->is_array()) {
            // A null is appended and its slot returned. An array already holding two elements
            // gives index 2 and the path "x[2]".
            parent.value->push_back(nullptr);
            return {&parent.value->back(),
                    fmt::format("{}[{}]", parent.path, parent.value->size() - 1)};
        }
        // Object members use the slot reserved by key(). Members of the root object get no leading
        // dot: "a", but "a.b" one level down.
        return {pending_, parent.path.empty() ? pending_key_ : parent.path + "." + pending_key_};
    }

    // The position of the last character the parser has read.
    TextPosition last_read() { return lines_.at(consumed_ == 0 ? 0 : consumed_ - 1); }

    void record(const std::string& path, TextPosition position) {
        // try_emplace keeps the first position stored for a path.
        if (positions_ != nullptr) positions_->try_emplace(path, position);
    }

    template <class V>
    bool put(V&& value) {
        auto [target, path] = slot();
        *target = std::forward<V>(value);
        // This is the last character of the scalar, for example a string's closing quote or the
        // final letter of `true`.
        record(path, last_read());
        return true;
    }

    // A number is known only once the character after it has been read; its position is that of
    // its last digit.
    template <class V>
    bool put_number(V value) {
        auto [target, path] = slot();
        *target = value;
        std::size_t end = consumed_;
        // The lexer has already read one character past the number, for example the `]` in "[12]".
        // There consumed_ is 4 and text_[3] is `]`, so end becomes 3 and offset 2 is recorded. A
        // number ending the text leaves a digit as the last read character, so nothing is stepped
        // back.
        if (end > 0 && !std::isdigit(static_cast<unsigned char>(text_[end - 1]))) --end;
        record(path, lines_.at(end == 0 ? 0 : end - 1));
        return true;
    }

    bool open(Json container) {
        // The check comes before slot(), so nothing is inserted. With 128 containers open, the
        // next one is refused.
        if (open_.size() == kMaxDepth) {
            error_ = Error::format("recursion limit exceeded{}", at_position(last_read()));
            return false;
        }
        auto [target, path] = slot();
        *target = std::move(container);
        // A container is recorded where it opens: its bracket is the last character read.
        record(path, last_read());
        open_.push_back({target, std::move(path)});
        return true;
    }

    bool close() {
        // The parser pairs each end event with a start, so the stack is not empty here.
        open_.pop_back();
        return true;
    }

    std::string_view text_;
    std::size_t consumed_ = 0;
    LineCounter lines_;
    PositionIndex* positions_;
    Json root_;
    std::vector<OpenContainer> open_;
    Json* pending_ = nullptr;
    std::string pending_key_;
    std::optional<Error> error_;
};

// {"a", "b"} gives "expected one of `a`, `b`"; {"a"} gives "expected `a`"; an empty list gives
// "there are no fields".
template <class Names>
std::string expected_one_of(const Names& names) {
    std::string list;
    for (std::string_view name : names)
        list += fmt::format("{}`{}`", list.empty() ? "" : ", ", name);
    if (list.empty()) return "there are no fields";
    if (std::size(names) == 1) return "expected " + list;
    return "expected one of " + list;
}

// Position of `name` in `names`, if any.
template <class Names>
std::optional<std::size_t> position_of(const Names& names, std::string_view name) {
    std::size_t index = 0;
    for (std::string_view candidate : names) {
        if (candidate == name) return index;
        ++index;
    }
    return std::nullopt;
}

}  // namespace

Result<Json> parse_document(std::string_view text, PositionIndex* positions) {
    DocumentBuilder builder(text, positions);
    const bool parsed =
        Json::sax_parse(CountingIterator(text.data(), builder.consumed()),
                        CountingIterator(text.data() + text.size(), builder.consumed()), &builder);
    return builder.finish(parsed);
}

namespace {

std::string join_path(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// `message` about the value at document path `location`, in the context of `path`.
Error located_error(const Node& node, const std::string& location, std::string message) {
    if (node.positions != nullptr) {
        if (auto found = node.positions->find(location); found != node.positions->end())
            message += at_position(found->second);
    }
    Error error(std::move(message));
    if (!node.path.empty()) return std::move(error).context(node.path);
    return error;
}

}  // namespace

Error Node::fail(std::string message) const {
    return located_error(*this, location, std::move(message));
}

// The error points at the member's value, not at the object holding it.
Error Node::fail_at_member(std::string_view key, std::string message) const {
    return located_error(*this, join_path(location, key), std::move(message));
}

std::string Node::child_path(std::string_view key) const {
    return join_path(path, key);
}

Node Node::element(std::size_t index) const {
    return Node{json[index], fmt::format("{}[{}]", path, index), positions,
                fmt::format("{}[{}]", location, index)};
}

// The message path uses the field key, but the location keeps "[index]" because positions were
// recorded under document paths. Element 0 of "receiver.multicast" read as `bind_addr` gets the
// path "receiver.multicast.bind_addr" and the location "receiver.multicast[0]".
Node Node::positional_field(std::size_t index, std::string_view key) const {
    return Node{json[index], child_path(key), positions, fmt::format("{}[{}]", location, index)};
}

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", value.get<double>());
        case Json::value_t::string:
            return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            // This covers binary and discarded values, which the other cases do not name.
            return "unsupported value";
    }
}

Error type_error(const Node& node, std::string_view expected) {
    return node.fail(fmt::format("invalid type: {}, expected {}", describe(node.json), expected));
}

Status read_value(const Node& node, bool& out) {
    if (!node.json.is_boolean()) return type_error(node, "a boolean");
    out = node.json.get<bool>();
    return {};
}

Status read_value(const Node& node, float& out) {
    if (!node.json.is_number()) return type_error(node, "a number");
    // get<double> also converts integer values, and narrowing to float can lose precision.
    out = static_cast<float>(node.json.get<double>());
    return {};
}

Status read_value(const Node& node, std::optional<float>& out) {
    if (node.json.is_null()) {
        out.reset();
        return {};
    }
    if (!node.json.is_number()) return type_error(node, "a number or null");
    out = static_cast<float>(node.json.get<double>());
    return {};
}

Status read_value(const Node& node, std::uint64_t& out) {
    // The library stores only non-negative integer literals as unsigned. So -3 and 1.0 are both
    // refused here.
    if (!node.json.is_number_unsigned()) return type_error(node, "a non-negative integer");
    out = node.json.get<std::uint64_t>();
    return {};
}

Status read_value(const Node& node, std::uint8_t& out) {
    if (!node.json.is_number_unsigned()) return type_error(node, "an integer from 0 to 255");
    const auto value = node.json.get<std::uint64_t>();
    // A value of 256 passes the type check but fails here as an invalid value.
    if (value > std::numeric_limits<std::uint8_t>::max())
        return node.fail(
            fmt::format("invalid value: integer `{}`, expected an integer from 0 to 255", value));
    out = static_cast<std::uint8_t>(value);
    return {};
}

Status read_value(const Node& node, std::string& out) {
    if (!node.json.is_string()) return type_error(node, "a string");
    out = node.json.get<std::string>();
    return {};
}

Status read_fields(const Node& node, std::string_view record_name,
                   std::initializer_list<Field> fields) {
    std::vector<std::string_view> names;
    for (const Field& field : fields) names.push_back(field.key);

    if (node.json.is_array()) {
        // Extra elements are an error, while fewer elements leave the trailing fields as they
        // were.
        if (node.json.size() > fields.size())
            return node.fail(
                fmt::format("invalid length {}, expected struct {} with at most {} elements",
                            node.json.size(), record_name, fields.size()));
        for (std::size_t i = 0; i < node.json.size(); ++i) {
            const Field& field = fields.begin()[i];
            // The first failing field stops the read, and fields read before it keep their new
            // values.
            PELION_TRY_STATUS(field.read(node.positional_field(i, field.key)));
        }
        return {};
    }
    if (!node.json.is_object()) return type_error(node, fmt::format("struct {}", record_name));

    // Keys come in document order, so the first unknown or failing key is the one reported.
    for (const auto& [key, value] : node.json.items()) {
        auto index = position_of(names, key);
        if (!index)
            return node.fail_at_member(
                key, fmt::format("unknown field `{}`, {}", key, expected_one_of(names)));
        PELION_TRY_STATUS(fields.begin()[*index].read(
            Node{value, node.child_path(key), node.positions, join_path(node.location, key)}));
    }
    return {};
}

Status read_unit_variant(const Node& node, std::initializer_list<std::string_view> variants,
                         std::size_t& index) {
    std::string_view name;
    if (node.json.is_string()) {
        name = node.json.get_ref<const std::string&>();
    } else if (node.json.is_object() && node.json.size() == 1 &&
               node.json.begin().value().is_null()) {
        name = node.json.begin().key();
    } else {
        return type_error(node, "a variant name");
    }
    auto position = position_of(variants, name);
    if (!position)
        return node.fail(fmt::format("unknown variant `{}`, {}", name, expected_one_of(variants)));
    index = *position;
    return {};
}

}  // namespace pelion::config
