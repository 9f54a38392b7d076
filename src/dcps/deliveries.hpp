#pragma once

#include <memory>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "common/mpsc.hpp"
#include "dcps/runtime.hpp"

namespace kelvane::dcps {

using SampleSender = std::shared_ptr<const Mpsc<UserSample>::Sender>;

// Samples bound for readers' channels, handed over together after a batch of datagrams:
// one lock and at most one wake-up of the application per channel and batch, instead of
// one per sample, which costs a thread switch each when the application keeps up.
class Deliveries {
 public:
  Deliveries() = default;
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;
  ~Deliveries() { flush(); }

  void add(const SampleSender& channel, UserSample sample) {
    pending_.emplace_back(channel, std::move(sample));
  }

  // Pushes everything in the order added; keeps the buffer for the next batch.
  void flush() {
    std::size_t begin = 0;
    while (begin < pending_.size()) {
      std::size_t end = begin + 1;
      while (end < pending_.size() && pending_[end].first == pending_[begin].first) ++end;
      const auto run = std::span(pending_).subspan(begin, end - begin);
      pending_[begin].first->push_all(
          run | std::views::transform([](auto& entry) -> UserSample& { return entry.second; }));
      begin = end;
    }
    pending_.clear();
  }

 private:
  std::vector<std::pair<SampleSender, UserSample>> pending_;
};

}  // namespace kelvane::dcps
