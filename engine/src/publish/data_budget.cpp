// The per-peer data-event budget and the flood judgement.
#include "publish/data_budget.hpp"

#include <algorithm>

namespace publish {

bool DataBudget::spend(BudgetTime now) {
  std::lock_guard lock(mutex_);
  if (refilled_ && now > *refilled_) {
    const std::chrono::duration<double> elapsed = now - *refilled_;
    tokens_ = std::min(kBurst, tokens_ + elapsed.count() * kPerSecond);
  }
  // A clock read on another thread may run a little behind the last one.
  if (!refilled_ || now > *refilled_) refilled_ = now;
  if (tokens_ < 1) {
    over_rate.fetch_add(1);
    dropped.fetch_add(1);
    return false;
  }
  tokens_ -= 1;
  return true;
}

bool FloodWatch::flooded(uint64_t over_rate, BudgetTime now) {
  if (over_rate != seen_) {
    seen_ = over_rate;
    if (!since_ || now - last_ >= kQuiet) since_ = now;
    last_ = now;
  } else if (since_ && now - last_ >= kQuiet) {
    since_.reset();
  }
  return since_ && now - *since_ >= kLimit;
}

}  // namespace publish
