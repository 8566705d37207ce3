/*
 * Reads JSON text into immutable tagged values and answers typed questions about them. parse()
 * repairs the UTF-8, bounds the nesting, lets the nlohmann reader build its tree and converts that
 * tree recursively into this class's own storage. The typed readings then look at the stored
 * alternative and convert between number kinds only where the value fits. The keyed getters look a
 * member up first and fall back to a default, so callers need no error handling after parsing.
 */
#include "core/json_value.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/utf8_text.h"

namespace tolvane {

namespace {

constexpr std::uint64_t kInt64Max = 9223372036854775807ull;
// The limits of the numeric readings are these round constants, below 2^63 and
// 2^64, so that a floating-point value near the edge never converts out of range.
constexpr double kSignedDoubleLimit = 9.2e18;
constexpr double kUnsignedDoubleLimit = 1.8e19;

// Depth of brackets outside strings, checked before the reader builds a tree so
// that a hostile line cannot nest without bound.
bool nestsTooDeep(std::string_view text, int limit) {
    // With a limit of 256 the 257th open bracket is refused. Mismatched brackets may even drive
    // the depth below zero; rejecting those is left to the reader.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        // Brackets inside strings do not count, and an escaped quote does not end the string: in
        // "a\"[" the bracket is still text.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The finite check comes first because infinity equals its own rounding and would otherwise pass
// as whole.
bool isWhole(double v) { return std::isfinite(v) && std::nearbyint(v) == v; }

}  // namespace

// Naming the alternative outright keeps the choice among bool, the integers and double out of
// overload resolution.
JSONValue JSONValue::makeBool(bool value) { return JSONValue(Storage(std::in_place_type<bool>, value)); }
JSONValue JSONValue::makeInteger(std::int64_t value) {
    return JSONValue(Storage(std::in_place_type<std::int64_t>, value));
}
JSONValue JSONValue::makeUnsigned(std::uint64_t value) {
    return JSONValue(Storage(std::in_place_type<std::uint64_t>, value));
}
JSONValue JSONValue::makeDouble(double value) {
    return JSONValue(Storage(std::in_place_type<double>, value));
}
JSONValue JSONValue::makeString(std::string value) {
    return JSONValue(Storage(std::in_place_type<std::string>, std::move(value)));
}
// The elements move behind a pointer to const, so copies of the value share one list that nobody
// can change through it.
JSONValue JSONValue::makeArray(Array elements) {
    return JSONValue(Storage(std::make_shared<const Array>(std::move(elements))));
}
JSONValue JSONValue::makeObject(Object members) {
    return JSONValue(Storage(std::make_shared<const Object>(std::move(members))));
}

JSONValue JSONValue::parse(std::string_view text) {
    // Repaired before anything else, so that the depth check and the reader see the same bytes.
    const std::string clean = replaceInvalidUtf8(text);
    if (nestsTooDeep(clean, kMaxNestingDepth))
        throw JSONParseError("JSON nesting is deeper than " + std::to_string(kMaxNestingDepth) + " levels");
    try {
        return fromReader(nlohmann::json::parse(clean));
    } catch (const nlohmann::json::exception& e) {
        // Callers have one exception type to catch; the reader's own types do not leave this
        // function.
        throw JSONParseError(e.what());
    }
}

JSONValue JSONValue::fromReader(const nlohmann::json& node) { return convert(node, 0); }

// The root has depth 0, so 256 levels of containers survive and a container on the 257th becomes
// null. Text from parse() was already held to that limit; the check here bounds the recursion for
// trees given straight to fromReader().
JSONValue JSONValue::convert(const nlohmann::json& node, int depth) {
    using Type = nlohmann::json::value_t;
    switch (node.type()) {
        case Type::boolean:
            return makeBool(node.get<bool>());
        case Type::number_integer:
            return makeInteger(node.get<std::int64_t>());
        case Type::number_unsigned: {
            const auto value = node.get<std::uint64_t>();
            // The reader tags non-negative whole numbers as unsigned. Folding them into Integer
            // where they fit gives 5 and -5 the same kind, which matters because equality compares
            // kinds; 9223372036854775808 stays Unsigned.
            return value > kInt64Max ? makeUnsigned(value) : makeInteger(static_cast<std::int64_t>(value));
        }
        case Type::number_float:
            return makeDouble(node.get<double>());
        case Type::string:
            return makeString(node.get<std::string>());
        case Type::array: {
            Array elements;
            elements.reserve(node.size());
            if (depth >= kMaxNestingDepth) return JSONValue();
            for (const auto& element : node) elements.push_back(convert(element, depth + 1));
            return makeArray(std::move(elements));
        }
        case Type::object: {
            Object members;
            if (depth >= kMaxNestingDepth) return JSONValue();
            for (const auto& [key, value] : node.items())
                members.insert_or_assign(key, convert(value, depth + 1));
            return makeObject(std::move(members));
        }
        default:
            return JSONValue();
    }
}

JSONValue::Kind JSONValue::kind() const {
    // The numbers are positions in Storage, whose order differs from Kind's, so a change to the
    // variant's list must be matched here.
    switch (storage_.index()) {
        case 1:
            return Kind::Bool;
        case 2:
            return Kind::Integer;
        case 3:
            return Kind::Unsigned;
        case 4:
            return Kind::Double;
        case 5:
            return Kind::String;
        case 6:
            return Kind::Array;
        case 7:
            return Kind::Object;
        default:
            return Kind::Null;
    }
}

std::optional<JSONValue> JSONValue::member(std::string_view key) const { return keyed(key); }

// A member holding JSON null is present and comes back as a null value; only a missing key or a
// value that is not an object gives nothing. The map's transparent comparison looks up the view
// without building a string.
std::optional<JSONValue> JSONValue::keyed(std::string_view key) const {
    const Object* members = objectMembers();
    if (members == nullptr) return std::nullopt;
    const auto found = members->find(key);
    if (found == members->end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> JSONValue::stringValue() const {
    if (const auto* s = std::get_if<std::string>(&storage_)) return *s;
    return std::nullopt;
}

std::optional<bool> JSONValue::boolValue() const {
    if (const auto* b = std::get_if<bool>(&storage_)) return *b;
    return std::nullopt;
}

std::optional<std::int64_t> JSONValue::int64Value() const {
    if (const auto* i = std::get_if<std::int64_t>(&storage_)) return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&storage_)) {
        if (*u <= kInt64Max) return static_cast<std::int64_t>(*u);
        return std::nullopt;
    }
    if (const auto* d = std::get_if<double>(&storage_)) {
        // 3.0 reads as 3, while 3.5 or 1e19 gives nothing rather than a rounded or overflowing
        // number.
        if (isWhole(*d) && std::fabs(*d) < kSignedDoubleLimit) return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> JSONValue::uint64Value() const {
    if (const auto* i = std::get_if<std::int64_t>(&storage_)) {
        // Negative numbers are refused instead of wrapping round to huge ones.
        if (*i >= 0) return static_cast<std::uint64_t>(*i);
        return std::nullopt;
    }
    if (const auto* u = std::get_if<std::uint64_t>(&storage_)) return *u;
    if (const auto* d = std::get_if<double>(&storage_)) {
        if (isWhole(*d) && *d >= 0 && *d < kUnsignedDoubleLimit) return static_cast<std::uint64_t>(*d);
    }
    return std::nullopt;
}

// The pointer stays valid only while this value, or a copy sharing its elements, is alive; do not
// take it from a temporary.
const JSONValue::Array* JSONValue::arrayElements() const {
    if (const auto* a = std::get_if<std::shared_ptr<const Array>>(&storage_)) return a->get();
    return nullptr;
}

const JSONValue::Object* JSONValue::objectMembers() const {
    if (const auto* o = std::get_if<std::shared_ptr<const Object>>(&storage_)) return o->get();
    return nullptr;
}

std::string JSONValue::string(std::string_view key) const {
    const auto m = keyed(key);
    return m ? m->stringValue().value_or(std::string()) : std::string();
}

std::int64_t JSONValue::int64(std::string_view key) const {
    const auto m = keyed(key);
    return m ? m->int64Value().value_or(0) : 0;
}

std::uint64_t JSONValue::uint64(std::string_view key) const {
    const auto m = keyed(key);
    return m ? m->uint64Value().value_or(0) : 0;
}

// Accepts every number kind, but whole numbers beyond 2^53 may be rounded: 9007199254740993 reads
// as 9007199254740992.
double JSONValue::float64(std::string_view key) const {
    const auto m = keyed(key);
    if (!m) return 0.0;
    if (const auto* d = std::get_if<double>(&m->storage_)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&m->storage_)) return static_cast<double>(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&m->storage_)) return static_cast<double>(*u);
    return 0.0;
}

bool JSONValue::boolean(std::string_view key) const {
    const auto m = keyed(key);
    if (!m) return false;
    if (const auto b = m->boolValue()) return *b;
    // Numbers count as flags too: 1 and 1.0 are true, 0 is false. 0.5 has no whole reading and the
    // text "true" is no number, so both give false.
    const auto i = m->int64Value();
    return i.has_value() && *i != 0;
}

std::vector<std::string> JSONValue::stringArray(std::string_view key) const {
    std::vector<std::string> out;
    const auto m = keyed(key);
    if (!m) return out;
    if (const Array* elements = m->arrayElements()) {
        for (const auto& element : *elements) {
            // Elements that are not strings are skipped, so positions can shift: ["a", 1, "b"]
            // gives "a" and "b".
            if (auto s = element.stringValue()) out.push_back(std::move(*s));
        }
    }
    return out;
}

bool operator==(const JSONValue& a, const JSONValue& b) {
    if (a.storage_.index() != b.storage_.index()) return false;
    // Containers are compared by content, since the variant's own comparison would only ask
    // whether both share the same pointer. The equal index checked above guarantees that b holds
    // the same kind of container.
    if (const JSONValue::Array* x = a.arrayElements()) return *x == *b.arrayElements();
    if (const JSONValue::Object* x = a.objectMembers()) return *x == *b.objectMembers();
    return a.storage_ == b.storage_;
}

}  // namespace tolvane
