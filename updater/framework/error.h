// Error values shared by the whole updater. A failure is a kind plus detail (errno for Io, a
// static reason otherwise); it is never turned into text for a caller.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <source_location>
#include <utility>

namespace pellark {

enum class ErrorKind {
  Io,              // an operating-system call failed; `code` holds errno
  Zip,             // the archive could not be read
  InvalidPackage,  // a manifest or package lacks what it must hold
  NotInstalled,    // no complete installation was found
  Semver,          // a version text is not SemVer 2.0.0
  Refused,         // a check refused what it was given or found (not a failed call); see `reason`
};

// Where an error was made and, as it is passed up, what was being done: for the release check's
// output and a failing test's message only. Fixed texts, so the error path never allocates.
struct [[nodiscard]] Error {
  static constexpr int kMaxContexts = 4;

  ErrorKind kind;
  int code = 0;             // errno, for Io only
  const char* reason = "";  // static text for tests and debugging, never shown
  std::source_location where{};
  // Innermost first; a context beyond kMaxContexts is counted in `contexts_dropped` only.
  std::array<const char*, kMaxContexts> contexts{};
  uint8_t context_count = 0;
  uint8_t contexts_dropped = 0;

  using Where = std::source_location;
  Error(ErrorKind k, int err = 0, const char* why = "", Where at = Where::current())
      : kind(k), code(err), reason(why), where(at) {}

  static Error io(int err, const char* why = "", Where at = Where::current()) {
    return {ErrorKind::Io, err, why, at};
  }
  static Error zip(const char* why = "", Where at = Where::current()) {
    return {ErrorKind::Zip, 0, why, at};
  }
  static Error invalid_package(const char* why = "", Where at = Where::current()) {
    return {ErrorKind::InvalidPackage, 0, why, at};
  }
  static Error not_installed(const char* why = "", Where at = Where::current()) {
    return {ErrorKind::NotInstalled, 0, why, at};
  }
  static Error semver(const char* why = "", Where at = Where::current()) {
    return {ErrorKind::Semver, 0, why, at};
  }
  static Error refused(const char* why, Where at = Where::current()) {
    return {ErrorKind::Refused, 0, why, at};
  }

  // Adds what the caller was doing when the error reached it ("while <what>").
  Error& while_doing(const char* what) & {
    if (context_count < kMaxContexts) {
      contexts[context_count++] = what;
    } else if (contexts_dropped < UINT8_MAX) {
      ++contexts_dropped;
    }
    return *this;
  }
  Error&& while_doing(const char* what) && { return std::move(while_doing(what)); }
};

// std::expected with [[nodiscard]]: a result cannot be dropped without a (void) cast.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(Error e) : std::expected<T, Error>(std::unexpected(e)) {}  // NOLINT: implicit by design
};

using Status = Result<void>;

inline Status ok() {
  return {};
}

// Propagation: `PELLARK_TRY(expr)` returns the error of a failed Status/Result from the enclosing
// function; `PELLARK_TRY_ASSIGN(var, expr)` declares `var` from a successful Result. Both
// evaluate `expr` once. Do not use them inside lambdas whose return type differs.
// `PELLARK_TRY_WHILE(expr, "what")` and `PELLARK_TRY_ASSIGN_WHILE(var, expr, "what")` add
// "while <what>" to the error on its way up; `what` must be a string that outlives the error.
#define PELLARK_CONCAT_INNER(a, b) a##b
#define PELLARK_CONCAT(a, b) PELLARK_CONCAT_INNER(a, b)
#define PELLARK_TRY(expr)                                         \
  do {                                                            \
    auto&& pellark_try_result_ = (expr);                          \
    if (!pellark_try_result_) return pellark_try_result_.error(); \
  } while (0)
#define PELLARK_TRY_ASSIGN(var, expr)                      \
  auto PELLARK_CONCAT(pellark_try_, __LINE__) = (expr);    \
  if (!PELLARK_CONCAT(pellark_try_, __LINE__))             \
    return PELLARK_CONCAT(pellark_try_, __LINE__).error(); \
  var = std::move(*PELLARK_CONCAT(pellark_try_, __LINE__))
#define PELLARK_TRY_WHILE(expr, what)                                         \
  do {                                                                        \
    auto&& pellark_try_result_ = (expr);                                      \
    if (!pellark_try_result_)                                                 \
      return ::pellark::Error(pellark_try_result_.error()).while_doing(what); \
  } while (0)
#define PELLARK_TRY_ASSIGN_WHILE(var, expr, what)                                              \
  auto PELLARK_CONCAT(pellark_try_, __LINE__) = (expr);                                        \
  if (!PELLARK_CONCAT(pellark_try_, __LINE__))                                                 \
    return ::pellark::Error(PELLARK_CONCAT(pellark_try_, __LINE__).error()).while_doing(what); \
  var = std::move(*PELLARK_CONCAT(pellark_try_, __LINE__))

// An internal invariant breach: thrown here, caught by the fault barrier of each exported
// function, which writes one diagnostic line naming `where` and `what` to standard error.
struct InternalFault {
  const char* what;
  std::source_location where;
};

[[noreturn]] inline void internal_fault(
    const char* what, std::source_location where = std::source_location::current()) {
  throw InternalFault{what, where};
}

}  // namespace pellark
