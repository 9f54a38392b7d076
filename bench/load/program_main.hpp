#pragma once

// The frame of a load program: its command line of "--flag value" pairs and --help, and
// how it ends.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kelvane::load {

// A positive decimal count given to a flag, or the error to show.
[[nodiscard]] std::expected<std::size_t, std::string> parse_count(std::string_view flag,
                                                                  std::string_view text);

// Takes one "--flag value" pair; the error to show when the flag or its value is wrong.
using TakeOption =
    std::function<std::expected<void, std::string>(std::string_view flag, std::string_view value)>;

// The main() of a load program: every pair goes to take, then run runs. --help prints the
// usage (status 0), a bad command line its error and the usage (2); an exception out of
// run is printed after the program's name (1).
int program_main(int argc, char** argv, std::string_view name, std::string_view usage, const TakeOption& take,
                 const std::function<int()>& run);

// The same for a program whose flags fill an Options record.
template <typename Options>
int program_main(int argc, char** argv, std::string_view name, std::string_view usage,
                 std::expected<void, std::string> (*take)(Options&, std::string_view, std::string_view),
                 int (*run)(const Options&)) {
  Options options;
  return program_main(
      argc, argv, name, usage,
      [&](std::string_view flag, std::string_view value) { return take(options, flag, value); },
      [&] { return run(options); });
}

}  // namespace kelvane::load
