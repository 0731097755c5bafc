// SemVer 2.0.0 parsing, text form and order, written here so that numbers of any size behave.
#include "version.h"

#include <algorithm>

namespace pellark {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for an empty string; parse_number tests for empty first, and identifiers are tested for
// emptiness before the leading-zero check.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

// A core number: "0" or a digit run without a leading zero that fits in 64 bits. The reasons
// are what the release tools tell a release engineer (pellark-release-check --semver).
Result<uint64_t> parse_number(std::string_view s) {
  if (s.empty()) return Error::semver("a number of MAJOR.MINOR.PATCH is missing");
  if (!all_digits(s)) return Error::semver("a number of MAJOR.MINOR.PATCH is not a number");
  if (s.size() > 1 && s[0] == '0') return Error::semver("a number has a leading zero");
  uint64_t value = 0;
  for (char c : s) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // value * 10 + digit stays within UINT64_MAX exactly when value is at most (UINT64_MAX -
    // digit) / 10: for "18446744073709551616" the last step has value 1844674407370955161, which
    // is above the bound 1844674407370955160.
    if (value > (UINT64_MAX - digit) / 10) return Error::semver("a number does not fit in 64 bits");
    value = value * 10 + digit;
  }
  return value;
}

// Splits a dot-separated identifier list; every identifier must be non-empty and use only
// [0-9A-Za-z-]. Numeric pre-release identifiers must not have leading zeros.
Status parse_identifiers(std::string_view s, bool pre_release, std::vector<std::string>* out) {
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // Without a further dot the rest of the text is the identifier; an empty list, or a trailing
    // or doubled dot, yields an empty identifier, so "1.0.0-" and "1.0.0-a..b" are refused.
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty())
      return Error::semver(pre_release ? "the pre-release has an empty identifier"
                                       : "the build metadata has an empty identifier");
    if (!std::all_of(id.begin(), id.end(), is_ident_char))
      return Error::semver(
          pre_release ? "a pre-release identifier holds characters other than [0-9A-Za-z-]"
                      : "a build metadata identifier holds characters other than [0-9A-Za-z-]");
    // "0" and "0a" pass and "01" is refused; build metadata keeps its leading zeros.
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id))
      return Error::semver("a pre-release identifier has a leading zero");
    out->emplace_back(id);
    if (dot == std::string_view::npos) return ok();
    start = dot + 1;
  }
}

// Digit strings by numeric value, without converting: strip leading zeros, then longer is
// greater, then byte order.
std::strong_ordering compare_digit_values(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    size_t i = s.find_first_not_of('0');
    // All zeros strip to empty, so "000" equals "0".
    return i == std::string_view::npos ? std::string_view{} : s.substr(i);
  };
  std::string_view sa = strip(a), sb = strip(b);
  // After stripping, "010" against "9" becomes "10" against "9": the longer one is greater, so 10
  // > 9.
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  int c = sa.compare(sb);
  // compare may return any negative or positive int; comparing it with 0 gives one ordering.
  return c <=> 0;
}

std::strong_ordering compare_text(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c <=> 0;
}

std::strong_ordering compare_pre(const std::string& a, const std::string& b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) return compare_digit_values(a, b);
  // A numeric identifier is lower than an alphanumeric one: "9" < "alpha".
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_text(a, b);
}

std::strong_ordering compare_build(const std::string& a, const std::string& b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    auto by_value = compare_digit_values(a, b);
    if (by_value != 0) return by_value;
    // Equal values with different lengths are still told apart, shorter first ("1" < "01"), so two
    // digit-only build identifiers compare equal only when their bytes are equal.
    return a.size() <=> b.size();
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_text(a, b);
}

template <class Cmp>
std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b, Cmp cmp) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto c = cmp(a[i], b[i]);
    if (c != 0) return c;
  }
  // A list that is a prefix of the other is lower: "alpha" < "alpha.1".
  return a.size() <=> b.size();
}

void append_joined(std::string* out, char lead, const std::vector<std::string>& ids) {
  // An empty list adds nothing, not even its lead character.
  if (ids.empty()) return;
  out->push_back(lead);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out->push_back('.');
    out->append(ids[i]);
  }
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  Version v;
  // The '+' is split off first because build identifiers may hold '-': "1.0.0+b-5" has no
  // pre-release.
  size_t plus = text.find('+');
  std::string_view head = text.substr(0, plus);
  if (plus != std::string_view::npos)
    PELLARK_TRY(parse_identifiers(text.substr(plus + 1), false, &v.build));
  // The first '-' of the head starts the pre-release, which keeps any later dashes: "1.0.0-rc-1"
  // has the one identifier "rc-1".
  size_t dash = head.find('-');
  std::string_view core = head.substr(0, dash);
  if (dash != std::string_view::npos)
    PELLARK_TRY(parse_identifiers(head.substr(dash + 1), true, &v.pre));
  size_t dot1 = core.find('.');
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || core.find('.', dot2 + 1) != std::string_view::npos)
    return Error::semver("the core is not MAJOR.MINOR.PATCH");
  PELLARK_TRY_ASSIGN(v.major, parse_number(core.substr(0, dot1)));
  // For "10.20.3", dot1 is 2 and dot2 is 5, so the minor is the two bytes from index 3, "20".
  PELLARK_TRY_ASSIGN(v.minor, parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1)));
  PELLARK_TRY_ASSIGN(v.patch, parse_number(core.substr(dot2 + 1)));
  return v;
}

std::string version_text(const Version& v) {
  // to_string writes no leading zeros, so the text of a parsed version parses back to equal
  // fields.
  std::string out = std::to_string(v.major);
  out.push_back('.');
  out.append(std::to_string(v.minor));
  out.push_back('.');
  out.append(std::to_string(v.patch));
  append_joined(&out, '-', v.pre);
  append_joined(&out, '+', v.build);
  return out;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release is greater than any of its pre-releases.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_lists(a.pre, b.pre, compare_pre); c != 0) return c;
  // Build metadata only breaks ties; none is lower than any.
  return compare_lists(a.build, b.build, compare_build);
}

}  // namespace pellark
