#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The members of the NATS server's stream API answers (JSON) that the tail looks at.
struct ApiAnswer {
  // The server's description of what went wrong, when the answer is an error.
  std::optional<std::string> error;
  // The names a stream lookup found, in the server's order; empty when it found none.
  std::vector<std::string> streams;
};

// Nothing when `json` is not a JSON object.
std::optional<ApiAnswer> read_api_answer(std::string_view json);
