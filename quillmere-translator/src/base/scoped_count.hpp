#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace quillmere {

// Counts its holder in a shared counter for as long as it lives: an open connection, a subscriber
// being served. Shared, so that a holder destroyed late (with the runtime) still finds it.
class ScopedCount {
 public:
  explicit ScopedCount(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
    count_->fetch_add(1);
  }
  ScopedCount(ScopedCount&&) noexcept = default;
  ScopedCount(const ScopedCount&) = delete;
  ScopedCount& operator=(const ScopedCount&) = delete;
  ScopedCount& operator=(ScopedCount&&) = delete;
  ~ScopedCount() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

}  // namespace quillmere
