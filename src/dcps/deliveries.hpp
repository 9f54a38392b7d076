#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "dcps/runtime.hpp"

namespace kelvane::dcps {

using SharedSink = std::shared_ptr<const SampleSink>;

// Samples bound for readers' sinks, handed over together after a batch of datagrams:
// one call per sink and batch, so a channel behind a sink takes one lock and wakes the
// application at most once, instead of a thread switch per sample.
class Deliveries {
 public:
  Deliveries() = default;
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;
  ~Deliveries() { flush(); }

  void add(const SharedSink& sink, UserSample sample) {
    if (runs_.empty() || runs_.back().first != sink) runs_.emplace_back(sink, 0);
    ++runs_.back().second;
    samples_.push_back(std::move(sample));
  }

  // Hands everything over in the order added; keeps the buffers for the next batch. A
  // sink that throws loses its run and the later ones, never delivers them twice.
  void flush() {
    struct Clear {
      Deliveries& d;
      ~Clear() {
        d.runs_.clear();
        d.samples_.clear();
      }
    } clear{*this};
    std::size_t begin = 0;
    for (const auto& [sink, count] : runs_) {
      (*sink)(std::span(samples_).subspan(begin, count));
      begin += count;
    }
  }

 private:
  std::vector<std::pair<SharedSink, std::size_t>> runs_;  // consecutive samples of one sink
  std::vector<UserSample> samples_;
};

}  // namespace kelvane::dcps
