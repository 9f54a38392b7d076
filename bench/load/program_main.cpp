/*
 * Parses a load program's command line as "--flag value" pairs, hands each pair to a
 * caller-supplied callback, then runs the program and turns the outcome into an exit status.
 * parse_count is the helper for flags whose value is a count.
 */
#include "program_main.hpp"

#include <charconv>
#include <exception>
#include <iostream>

namespace kelvane::load {

std::expected<std::size_t, std::string> parse_count(std::string_view flag, std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects a conversion error, trailing characters (for example "12x") and zero; an empty text or
  // a leading sign also fails to convert.
  if (error != std::errc{} || end != text.data() + text.size() || value == 0) {
    return std::unexpected(std::string(flag) + " needs a positive number, not \"" + std::string(text) + "\"");
  }
  return value;
}

int program_main(int argc, char** argv, std::string_view name, std::string_view usage, const TakeOption& take,
                 const std::function<int()>& run) {
  // --help is recognised only where a flag is expected; a value that happens to read "--help" goes
  // to take.
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help") {
      std::cout << usage << '\n';
      return 0;
    }
    // Starts as the missing-value error, so a flag in last position fails; otherwise take judges
    // the pair and the loop index skips past the value.
    std::expected<void, std::string> taken = std::unexpected(std::string(flag) + " needs a value");
    if (i + 1 < argc) taken = take(flag, argv[++i]);
    if (!taken) {
      std::cerr << "error: " << taken.error() << '\n' << usage << '\n';
      return 2;
    }
  }
  // A normal return passes run's own status through; an exception is printed and turns into status
  // 1.
  try {
    return run();
  } catch (const std::exception& e) {
    std::cerr << name << ": " << e.what() << '\n';
  }
  return 1;
}

}  // namespace kelvane::load
