// Makes one call of one operation-table entry fail:
//   sys_ops().renameat = testing::fail_nth<&SysOps::renameat>(2, EROFS);
// The second renameat from now on fails with EROFS; every other call goes to the real operation.
// For the entries that report failure as -1 with errno (all but posix_spawn). The count starts
// again at each fail_nth call; restore the table with sys_ops() = real_sys_ops().
#pragma once

#include <cerrno>
#include <type_traits>

#include "src/sys_ops.h"

namespace pellark::testing {

template <auto Member, class Fn>
struct FailNth;

template <auto Member, class R, class... Args>
struct FailNth<Member, R (*)(Args...)> {
  static inline int calls = 0;
  static inline int nth = 0;
  static inline int error = 0;
  static R call(Args... args) {
    if (++calls == nth) return errno = error, -1;
    return (real_sys_ops().*Member)(args...);
  }
};

template <auto Member>
auto fail_nth(int nth, int error) {
  using Entry = FailNth<Member, std::remove_cvref_t<decltype(real_sys_ops().*Member)>>;
  Entry::calls = 0;
  Entry::nth = nth;
  Entry::error = error;
  return &Entry::call;
}

}  // namespace pellark::testing
