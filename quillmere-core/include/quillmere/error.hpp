#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace quillmere {

// An error message with the chain of causes that led to it, outermost first. Each layer that
// hands an error upwards adds one line of context with `context`.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The error's own message, without its causes.
  const std::string& message() const { return chain_.front(); }

  // The causes, from the nearest to the root.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }

  // A new error whose message is `message` and whose first cause is this error.
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  Error context(std::string message) const& { return Error(*this).context(std::move(message)); }

  // The process's error exit text: "Error: " and the message, then the causes under "Caused by:".
  std::string report() const;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

// Wraps the error of `result`, if any, in `message`; a value passes through.
template <class T>
Result<T> with_context(Result<T> result, std::string message) {
  if (!result) return std::unexpected(std::move(result.error()).context(std::move(message)));
  return result;
}

}  // namespace quillmere
