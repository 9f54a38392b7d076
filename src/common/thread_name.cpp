/*
 * Names the calling thread; pthread names hold 15 bytes plus the terminator.
 */
#include "common/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace kelvane {

void set_current_thread_name(std::string_view name) {
  const std::string truncated(name.substr(0, 15));
  pthread_setname_np(pthread_self(), truncated.c_str());
}

}  // namespace kelvane
