/*
 * Runs read_api_answer over two tables of JSON texts. The first holds well-formed objects and
 * compares the error and the stream names read from them; the second holds texts that must give no
 * answer at all. The cases share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api_answer.hpp"

namespace {

// A null and a missing "streams" both read as an empty list. A "description" counts only inside
// "error": the one within "config" leaves the error unset.
TEST(ReadApiAnswer, TakesTheErrorDescriptionAndTheStreamNames) {
  const struct {
    const char* name;
    std::string json;
    std::optional<std::string> error;
    std::vector<std::string> streams;
  } cases[] = {
      {"stream names",
       R"({"type":"t","total":2,"offset":0,"limit":1024,"streams":["QUILLMERE","OTHER"]})",
       std::nullopt,
       {"QUILLMERE", "OTHER"}},
      {"no stream",
       R"({"type":"t","total":0,"offset":0,"limit":1024,"streams":null})",
       std::nullopt,
       {}},
      {"error",
       R"({"type":"t","error":{"code":404,"err_code":10059,"description":"stream not found"}})",
       "stream not found",
       {}},
      // The server writes <, > and & as escapes.
      {"escapes",
       R"({"error":{"description":"subject \u0022a.\u003e\u0022 \\ \/ \ud83d\ude00\tend"}})",
       "subject \"a.>\" \\ / \xF0\x9F\x98\x80\tend",
       {}},
      {"members skipped whatever their shape",
       R"( { "config" : {"a":[1,-2.5e3,{"b":[]}],"c":true,"d":false,"e":null} , "streams":[ "S" ] } )",
       std::nullopt,
       {"S"}},
      {"created consumer",
       R"({"stream_name":"S","name":"x","config":{"description":"d"}})",
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = read_api_answer(c.json);
    // Stops here on an empty answer, which the next lines would dereference.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error, c.error);
    EXPECT_EQ(answer->streams, c.streams);
  }
}

// A good beginning is not enough: a complete object followed by a second one is refused. So are
// half a surrogate pair and a raw newline inside a string.
TEST(ReadApiAnswer, RejectsWhatIsNotOneJsonObject) {
  const char* const cases[] = {
      "",
      "[]",
      R"({"streams":["S"])",
      R"({"streams":["S"]} {})",
      R"({"streams":[S]})",
      R"({"error":{"description":"cut)",
      R"({"error":{"description":"\x"}})",
      R"({"error":{"description":"\ud83d"}})",
      R"({"error":{"description":"\ude00"}})",
      "{\"error\":{\"description\":\"a\nb\"}}",
      R"({"a":tru})",
      R"({"a":1,})",
  };
  for (const char* json : cases) {
    EXPECT_FALSE(read_api_answer(json)) << json;
  }
}

}  // namespace
