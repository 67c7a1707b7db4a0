#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace quillmere {

// The bytes that subscribers' filters hold together, the filter frames being read included: one
// bound for the whole service, so many subscribers with large filters cannot exhaust its memory.
class FilterBudget {
 public:
  explicit FilterBudget(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Takes `bytes` from the budget, unless that would pass the bound.
  bool take(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > max_bytes_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t max_bytes() const { return max_bytes_; }

 private:
  const std::size_t max_bytes_;
  std::atomic<std::size_t> held_{0};
};

// A part of the budget, given back when it goes.
class BudgetShare {
 public:
  BudgetShare() = default;
  explicit BudgetShare(std::shared_ptr<FilterBudget> budget) : budget_(std::move(budget)) {}
  BudgetShare(BudgetShare&& other) noexcept
      : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  BudgetShare& operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::move(other.budget_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { release(); }

  // Grows the share by `bytes`, unless the budget has no room for them.
  bool grow(std::size_t bytes) {
    if (!budget_ || !budget_->take(bytes)) return false;
    bytes_ += bytes;
    return true;
  }
  void release() {
    if (budget_ && bytes_ > 0) budget_->give_back(bytes_);
    bytes_ = 0;
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<FilterBudget> budget_;
  std::size_t bytes_ = 0;
};

}  // namespace quillmere
