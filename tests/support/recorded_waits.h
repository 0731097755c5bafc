// Runs the retry rule without sleeping: while a RecordedWaits lives, each wait between attempts
// is recorded instead of slept, and `during(n)` runs in place of the n-th wait (from 1), standing
// for whatever happens on the disk meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "framework/retry.h"

namespace pellark::testing {

class RecordedWaits {
 public:
  explicit RecordedWaits(std::function<void(int)> during = {})
      : during_(std::move(during)), previous_(retry_wait()) {
    current_ = this;
    retry_wait() = &record;
  }
  ~RecordedWaits() {
    retry_wait() = previous_;
    current_ = nullptr;
  }
  RecordedWaits(const RecordedWaits&) = delete;
  RecordedWaits& operator=(const RecordedWaits&) = delete;

  const std::vector<std::chrono::milliseconds>& waits() const { return waits_; }

 private:
  static void record(std::chrono::milliseconds wait) {
    current_->waits_.push_back(wait);
    if (current_->during_) current_->during_(static_cast<int>(current_->waits_.size()));
  }

  static inline RecordedWaits* current_ = nullptr;
  std::function<void(int)> during_;
  RetryWait previous_;
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace pellark::testing
