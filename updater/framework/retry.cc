// Monotonic waits for the retry rule.
#include "retry.h"

#include <cerrno>
#include <ctime>

namespace pellark {

void sleep_monotonic(std::chrono::milliseconds duration) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  // Both nanosecond parts are under 1e9, so one carry is enough: 0.9 s plus 0.333 s gives 1.233e9
  // ns, which becomes one more second.
  deadline.tv_sec += ns / 1000000000;
  deadline.tv_nsec += ns % 1000000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  // The deadline is absolute, so a resumed sleep waits only for the time that remains.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

RetryWait& retry_wait() {
  static constinit RetryWait wait = sleep_monotonic;
  return wait;
}

}  // namespace pellark
