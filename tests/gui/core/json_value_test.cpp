/*
 * Pins down how JSON text becomes a JSONValue and how values are read back. Parsing picks a kind
 * for each number, bounds the nesting and repairs bad UTF-8, while text that is not one whole
 * document throws JSONParseError. Reading works on two levels: the direct accessors answer with an
 * empty result when the kind does not fit, and the getters that take a key fall back to zero,
 * false or empty. Equality compares kinds as well as contents, so the expected values here have to
 * be built with the matching make function.
 */
#include "core/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace tolvane {
namespace {

using Kind = JSONValue::Kind;

TEST(JSONValue, ParsesDocumentsOfEveryKindIncludingBareFragments) {
    // An integer is Integer as long as it fits in 64 signed bits; 9223372036854775808 is one past
    // that and becomes Unsigned. A fraction or an exponent makes a Double, even for a whole value
    // such as 1e3.
    const struct {
        std::string_view text;
        Kind kind;
    } cases[] = {
        {"42", Kind::Integer},
        {"-7", Kind::Integer},
        {"9223372036854775807", Kind::Integer},
        {"9223372036854775808", Kind::Unsigned},
        {"18446744073709551615", Kind::Unsigned},
        {"2.5", Kind::Double},
        {"1e3", Kind::Double},
        {"\"text\"", Kind::String},
        {"null", Kind::Null},
        {"true", Kind::Bool},
        {"[1,\"a\"]", Kind::Array},
        {" {\"a\":1} ", Kind::Object},
    };
    for (const auto& c : cases) EXPECT_EQ(JSONValue::parse(c.text).kind(), c.kind) << c.text;
    EXPECT_EQ(JSONValue::parse("42"), JSONValue::makeInteger(42));
    EXPECT_EQ(JSONValue::parse("9223372036854775807"), JSONValue::makeInteger(9223372036854775807LL));
    EXPECT_EQ(JSONValue::parse("18446744073709551615"), JSONValue::makeUnsigned(18446744073709551615ULL));
}

TEST(JSONValue, RefusesWhatIsNotExactlyOneDocument) {
    // Covers empty and blank text, something after the document, documents cut short, and single
    // quotes, which JSON does not have.
    for (const std::string_view text :
         {"", "   ", "{\"a\":1} x", "{\"a\":1}{}", "{\"a\":", "[1,2", "nul", "'a'"}) {
        EXPECT_THROW(JSONValue::parse(text), JSONParseError) << text;
    }
}

TEST(JSONValue, BoundsNestingDepthOfHostileInput) {
    // 100000 levels could exhaust the stack of a parser that recurses, so the limit must end in an
    // exception and not a crash.
    const std::string deep(100000, '[');
    EXPECT_THROW(JSONValue::parse(deep + std::string(100000, ']')), JSONParseError);
    // Brackets inside strings do not count.
    EXPECT_EQ(JSONValue::parse("\"" + deep + "\"").kind(), Kind::String);
    // The limit itself is still accepted; it is the deepest nesting allowed, not the first one
    // refused.
    const int ok = JSONValue::kMaxNestingDepth;
    EXPECT_EQ(JSONValue::parse(std::string(ok, '[') + std::string(ok, ']')).kind(), Kind::Array);
}

TEST(JSONValue, ConversionOfADeepReaderTreeStopsAtTheDepthLimit) {
    nlohmann::json deep = nlohmann::json::array();
    // Each pass wraps the tree in one more array. This tree is built in memory, so the check made
    // while parsing text does not see it and fromReader has to stop by itself.
    for (int i = 0; i < 1000; ++i) deep = nlohmann::json::array({std::move(deep)});
    JSONValue v = JSONValue::fromReader(deep);
    int levels = 0;
    while (const JSONValue::Array* elements = v.arrayElements()) {
        ++levels;
        ASSERT_EQ(elements->size(), 1u);
        // elements points into v, so the child is copied out before v is overwritten; assigning it
        // directly would read from the value being replaced.
        const JSONValue inner = elements->front();
        v = inner;
    }
    EXPECT_EQ(levels, JSONValue::kMaxNestingDepth);
    // What lies below the limit is replaced by null, not refused, so the walk ends on a Null
    // inside the last array.
    EXPECT_EQ(v.kind(), Kind::Null);
}

TEST(JSONValue, ReplacesInvalidUtf8InsteadOfRefusing) {
    // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
    // one. \xFF is invalid anywhere and \xC3 lacks its second byte; each becomes U+FFFD, the bytes
    // EF BF BD.
    const JSONValue v = JSONValue::parse(
        "{\"s\":\"a\xFF"
        "b\xC3\"}");
    EXPECT_EQ(v.string("s"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_EQ(JSONValue::parse("\"\xE2\x82\xAC\"").stringValue(), "\xE2\x82\xAC");
}

TEST(JSONValue, NumericReadingsFollowTheirLimits) {
    const JSONValue o = JSONValue::parse(
        R"({"two":2.0,"half":2.5,"big":9.3e18,"u":9223372036854775808,"umax":18446744073709551615,)"
        R"("text":"7","yes":true,"neg":-1,"edge":1.8e19,"under":1.7e19,"negd":-9.1e18,"i":5,)"
        R"("zero":0,"minus2":-2,"small":0.5,"ttrue":"true","list":["a",3,"b",null],"str":"x"})");
    // Doubles are read as integers when whole and in range: 9.3e18 is too big for int64 but fits
    // uint64. The unsigned limit for doubles lies between 1.7e19, which is read, and 1.8e19, which
    // gives 0. For numbers, the boolean is true just where the int64 reading is not zero, so 0.5
    // and 9.3e18 are false.
    const struct {
        std::string_view key;
        std::int64_t asInt;
        std::uint64_t asUint;
        bool asBool;
    } cases[] = {
        {"two", 2, 2, true},
        {"half", 0, 0, false},
        {"big", 0, 9300000000000000000ULL, false},
        {"u", 0, 9223372036854775808ULL, false},
        {"umax", 0, 18446744073709551615ULL, false},
        {"text", 0, 0, false},
        {"yes", 0, 0, true},
        {"neg", -1, 0, true},
        {"edge", 0, 0, false},
        {"under", 0, 17000000000000000000ULL, false},
        {"negd", -9100000000000000000LL, 0, true},
        {"i", 5, 5, true},
        {"zero", 0, 0, false},
        {"minus2", -2, 0, true},
        {"small", 0, 0, false},
        {"ttrue", 0, 0, false},
        {"missing", 0, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(o.int64(c.key), c.asInt) << c.key;
        EXPECT_EQ(o.uint64(c.key), c.asUint) << c.key;
        EXPECT_EQ(o.boolean(c.key), c.asBool) << c.key;
    }
    EXPECT_EQ(o.float64("i"), 5.0);
    EXPECT_EQ(o.float64("umax"), 18446744073709551615.0);
    EXPECT_EQ(o.float64("half"), 2.5);
    EXPECT_EQ(o.float64("text"), 0.0);
    // Elements that are not strings are skipped, and the rest keep their order.
    EXPECT_EQ(o.stringArray("list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(o.stringArray("str").empty());
    EXPECT_EQ(o.string("i"), "");
    EXPECT_EQ(o.string("str"), "x");
    EXPECT_FALSE(JSONValue::makeDouble(std::nan("")).int64Value().has_value());
    EXPECT_FALSE(JSONValue::makeDouble(std::numeric_limits<double>::infinity()).uint64Value().has_value());
}

// Stricter than the getters with a key: boolean("i") above reads 5 as true, while boolValue() on
// an integer is empty.
TEST(JSONValue, DirectAccessorsNeverConvertBetweenKinds) {
    EXPECT_FALSE(JSONValue::makeInteger(1).boolValue());
    EXPECT_FALSE(JSONValue::makeInteger(1).stringValue());
    EXPECT_FALSE(JSONValue::makeBool(true).int64Value());
    EXPECT_FALSE(JSONValue::makeString("1").int64Value());
    EXPECT_FALSE(JSONValue().member("a"));
    EXPECT_FALSE(JSONValue::parse("{\"a\":1}").member("b"));
    EXPECT_EQ(JSONValue::parse("{\"a\":1}").member("a"), JSONValue::makeInteger(1));
}

TEST(JSONValue, KeyedGettersOnNonObjectsGiveDefaults) {
    // The last value is an array whose element has the key "a"; the getters must not look inside
    // it.
    for (const JSONValue& v : {JSONValue(), JSONValue::makeInteger(3), JSONValue::makeString("a"),
                               JSONValue::parse("[{\"a\":1}]")}) {
        EXPECT_EQ(v.string("a"), "");
        EXPECT_EQ(v.int64("a"), 0);
        EXPECT_EQ(v.uint64("a"), 0u);
        EXPECT_EQ(v.float64("a"), 0.0);
        EXPECT_FALSE(v.boolean("a"));
        EXPECT_TRUE(v.stringArray("a").empty());
    }
}

TEST(JSONValue, EqualityIsStrictPerKindAndIgnoresKeyOrder) {
    // The same number in another kind is a different value, which matters when comparing against
    // parsed text: "1" gives an Integer and does not equal makeUnsigned(1).
    EXPECT_NE(JSONValue::makeInteger(1), JSONValue::makeDouble(1.0));
    EXPECT_NE(JSONValue::makeInteger(1), JSONValue::makeUnsigned(1));
    EXPECT_NE(JSONValue::makeInteger(1), JSONValue::makeBool(true));
    EXPECT_EQ(JSONValue(), JSONValue::parse("null"));
    EXPECT_EQ(JSONValue::parse(R"({"a":1,"b":[1,"x"]})"), JSONValue::parse(R"({"b":[1,"x"],"a":1})"));
    EXPECT_NE(JSONValue::parse(R"({"a":1})"), JSONValue::parse(R"({"a":1,"b":2})"));
    EXPECT_NE(JSONValue::parse("[1,2]"), JSONValue::parse("[2,1]"));
    EXPECT_NE(JSONValue::parse("[]"), JSONValue::parse("{}"));
}

}  // namespace
}  // namespace tolvane
