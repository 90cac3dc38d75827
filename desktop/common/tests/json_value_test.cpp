// The generic JSON value: what parse() accepts and refuses, and the compact,
// byte-ordered text that write() gives back.
#include "common/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/json.h"

namespace orlinq::json {
namespace {

TEST(JsonValue, ParsesIntoTheValueKinds) {
  auto v = parse(R"( {"n": 443, "f": -0.5, "s": "x", "t": true, "u": false, "z": null,
                     "a": [1, "two", [], {}]} )");
  ASSERT_TRUE(v.ok()) << v.error().text();
  Value want(Object{
      {"n", 443},
      {"f", -0.5},
      {"s", "x"},
      {"t", true},
      {"u", false},
      {"z", nullptr},
      {"a", Array{1, "two", Array{}, Object{}}},
  });
  EXPECT_EQ(*v, want);
}

TEST(JsonValue, WritesCompactWithMembersInByteOrder) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"\tfalse\r\n", "false"},
      {"[ 1 , [ 2 , [ ] ] , { } ]", "[1,[2,[]],{}]"},
      // Ascending bytes: upper case, then "_", then lower case, then UTF-8.
      {R"({"b":1,"a":2,"_":3,"B":4,"é":5,"z":6})", R"({"B":4,"_":3,"a":2,"b":1,"z":6,"é":5})"},
      {R"({"outer":{"y":1,"x":[{"q":1,"p":2}]}})", R"({"outer":{"x":[{"p":2,"q":1}],"y":1}})"},
      // A repeated member keeps its last value, whatever the kinds.
      {R"({"a":1,"a":"two"})", R"({"a":"two"})"},
      {R"({"a":{"x":1},"b":0,"a":[3]})", R"({"a":[3],"b":0})"},
      // Numbers go through a double and come out by the ECMAScript rule.
      {"[0,-0,1E3,443.50,1e21,1e-7,0.000001,12345678901234567890]",
       "[0,0,1000,443.5,1e+21,1e-7,0.000001,12345678901234567000]"},
      {"[1e-400,-1e-400,4e-320]", "[0,0,4e-320]"},
      // Escapes read back to characters; the writer's own escapes come out.
      {R"("\"\\\/\b\f\n\r\t\u0001\u00e9")", R"("\"\\/\b\f\n\r\t\u0001é")"},
      {R"("<a href='x'>&amp;</a>")", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\"\xe2\x80\xa8\\u2029\"", R"("\u2028\u2029")"},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().text();
    EXPECT_EQ(write(*v), c.out) << c.in;
  }
}

TEST(JsonValue, UnderflowKeepsTheSignOfZero) {
  auto v = parse("-1e-400");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->asNumber(), 0.0);
  EXPECT_TRUE(std::signbit(v->asNumber()));
}

TEST(JsonValue, InvalidUtf8InStringsBecomesReplacementCharacters) {
  auto v = parse("{\"k\\u00e9\xff\":\"a\xc3\x28z\"}");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->find("k\xc3\xa9\xef\xbf\xbd")->asString(), "a\xef\xbf\xbd(z");
}

TEST(JsonValue, RefusesAnythingButOneValidValue) {
  const char* cases[] = {
      "",          " ",          "1 2",         "{} {}",      "[1,]",      "[,1]",
      "{\"a\"}",   "{\"a\":1,}", "{a:1}",       "{\"a\" 1}",  "nul",       "tru",
      "01",        "1.",         ".5",          "+1",         "1e",        "0x10",
      "\"abc",     "[",          "{",           "]",          "\"\x01\"",  "'a'",
      "NaN",       "Infinity",   "[1]x",        "\"\\x\"",
  };
  for (const char* in : cases) {
    EXPECT_FALSE(parse(in).ok()) << in;
  }
}

TEST(JsonValue, RefusesNumbersTooLargeForADouble) {
  for (const char* in : {"1e309", "-1e309", "[1e99999999999999]", "{\"a\":1.8e308}"}) {
    EXPECT_FALSE(parse(in).ok()) << in;
  }
  auto max = parse("1.7976931348623157e308");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(write(*max), "1.7976931348623157e+308");
}

// Values nest at most 1000 deep, so that copying, comparing, writing and
// destroying them (all recursive) cannot exhaust a thread's stack.
TEST(JsonValue, NestingUpTo1000Levels) {
  const int depth = 1000;
  std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  std::string objects;
  for (int i = 0; i < depth - 1; ++i) objects += R"({"a":)";
  objects += "{}" + std::string(depth - 1, '}');
  for (const std::string& text : {arrays, objects}) {
    auto v = parse(text);
    ASSERT_TRUE(v.ok()) << v.error().text();
    Value copy = *v;
    EXPECT_EQ(copy, *v);
    EXPECT_EQ(write(copy), text);
  }
  EXPECT_FALSE(parse("[" + arrays + "]").ok());
  EXPECT_FALSE(parse(R"({"a":)" + objects + "}").ok());
  EXPECT_FALSE(parse(std::string(Reader::kMaxDepth + 1, '[')).ok());
}

TEST(JsonValue, FindLooksUpMembersOfObjectsOnly) {
  Value obj(Object{{"a", 1}, {"n", nullptr}});
  ASSERT_NE(obj.find("a"), nullptr);
  EXPECT_EQ(*obj.find("a"), Value(1));
  ASSERT_NE(obj.find("n"), nullptr);  // present with the value null
  EXPECT_TRUE(obj.find("n")->isNull());
  EXPECT_EQ(obj.find("A"), nullptr);  // exact names only
  EXPECT_EQ(Value(Array{Object{{"a", 1}}}).find("a"), nullptr);
  EXPECT_EQ(Value("a").find("a"), nullptr);
}

}  // namespace
}  // namespace orlinq::json
