// The windowed maximum filter of BBR senders: the best, second and third best values seen over
// the last `windowLength` round trips. `Compare(a, b)` answers 1, 0 or -1 as a is greater than,
// equal to or smaller than b; a new value wins a record when it answers 0 or 1.
#pragma once

#include <array>
#include <cstdint>

namespace veyra::transport::tuic::congestion {

template <class T>
struct MaxFilter {
  int operator()(const T& a, const T& b) const { return a > b ? 1 : (a == b ? 0 : -1); }
};

// How a filter tells it holds nothing yet.
enum class FilterEmpty {
  kRoundZero,  // the best record's round is 0
  kZeroValue,  // the best record holds the value type's zero
};

template <class T, class Compare = MaxFilter<T>, class Time = std::uint64_t>
class WindowedFilter {
 public:
  struct Sample {
    T sample{};
    Time time{};
  };

  WindowedFilter(Time windowLength, FilterEmpty empty, Compare cmp = {})
      : windowLength_(windowLength), empty_(empty), cmp_(cmp) {}

  void Update(const T& value, Time time) {
    auto wins = [&](const Sample& s) { return cmp_(value, s.sample) >= 0; };
    if (Empty() || wins(est_[0]) || time - est_[2].time > windowLength_) {
      est_[0] = est_[1] = est_[2] = {value, time};
      return;
    }
    if (wins(est_[1])) {
      est_[1] = est_[2] = {value, time};
    } else if (wins(est_[2])) {
      est_[2] = {value, time};
    }
    if (time - est_[0].time > windowLength_) {
      est_[0] = est_[1];
      est_[1] = est_[2];
      est_[2] = {value, time};
      if (time - est_[0].time > windowLength_) {
        est_[0] = est_[1];
        est_[1] = est_[2];
      }
      return;
    }
    if (cmp_(est_[1].sample, est_[0].sample) == 0 && time - est_[1].time > windowLength_ / 4) {
      est_[1] = est_[2] = {value, time};
      return;
    }
    if (cmp_(est_[2].sample, est_[1].sample) == 0 && time - est_[2].time > windowLength_ / 2) {
      est_[2] = {value, time};
    }
  }

  const T& GetBest() const { return est_[0].sample; }
  const std::array<Sample, 3>& Records() const { return est_; }

 private:
  bool Empty() const {
    return empty_ == FilterEmpty::kRoundZero ? est_[0].time == Time{}
                                             : cmp_(est_[0].sample, T{}) == 0;
  }

  Time windowLength_;
  FilterEmpty empty_;
  Compare cmp_;
  std::array<Sample, 3> est_{};
};

}  // namespace veyra::transport::tuic::congestion
