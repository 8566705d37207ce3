#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tolvane {

// The JSON reader's refusal of a text; what() is the reader's description.
class JSONParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One parsed JSON value as the app reads engine output. Immutable; arrays and
// objects share their children, so copies are cheap and a value may be read
// from several threads at once. Every reading is total: a missing key or a
// member of another kind gives an absent result or the getter's default.
class JSONValue {
public:
    enum class Kind { Bool, Integer, Unsigned, Double, String, Array, Object, Null };
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue, std::less<>>;

    JSONValue() = default;  // null
    static JSONValue makeBool(bool value);
    static JSONValue makeInteger(std::int64_t value);
    // Keeps the unsigned case whatever the value; the reader conversion uses it
    // only above 2^63 - 1.
    static JSONValue makeUnsigned(std::uint64_t value);
    static JSONValue makeDouble(double value);
    static JSONValue makeString(std::string value);
    static JSONValue makeArray(Array elements);
    static JSONValue makeObject(Object members);

    // Reads one JSON document; bare numbers, texts, true, false and null are
    // complete documents. Invalid UTF-8 is replaced by U+FFFD rather than
    // refused. Throws JSONParseError for anything that is not exactly one
    // document (empty text, trailing characters, nesting deeper than
    // kMaxNestingDepth).
    static JSONValue parse(std::string_view text);
    // Converts the reader's tree; never fails. Whole numbers become Integer up
    // to 2^63 - 1 and Unsigned above; anything nested deeper than
    // kMaxNestingDepth becomes null.
    static JSONValue fromReader(const nlohmann::json& node);

    static constexpr int kMaxNestingDepth = 256;

    Kind kind() const;

    // The member stored under key for an object; absent otherwise.
    std::optional<JSONValue> member(std::string_view key) const;
    std::optional<std::string> stringValue() const;
    std::optional<bool> boolValue() const;
    std::optional<std::int64_t> int64Value() const;
    std::optional<std::uint64_t> uint64Value() const;
    // Payload views for walking a tree; null for other kinds.
    const Array* arrayElements() const;
    const Object* objectMembers() const;

    // Keyed getters: the member's reading, or the default ("", 0, 0.0, false, {}).
    std::string string(std::string_view key) const;
    std::int64_t int64(std::string_view key) const;
    std::uint64_t uint64(std::string_view key) const;
    double float64(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::vector<std::string> stringArray(std::string_view key) const;

    // Same kind and equal payloads; integer 1, unsigned 1, double 1.0 and true
    // are four different values.
    friend bool operator==(const JSONValue& a, const JSONValue& b);

private:
    struct Null {
        bool operator==(const Null&) const = default;
    };
    using Storage = std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string,
                                 std::shared_ptr<const Array>, std::shared_ptr<const Object>>;
    explicit JSONValue(Storage storage) : storage_(std::move(storage)) {}
    std::optional<JSONValue> keyed(std::string_view key) const;
    static JSONValue convert(const nlohmann::json& node, int depth);

    Storage storage_;
};

}  // namespace tolvane
