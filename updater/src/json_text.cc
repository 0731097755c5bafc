// Request parsing with a nesting limit, and the response serialiser. Responses are nlohmann's
// dump(): its objects are std::maps, so members come out in byte order, and its escapes are the
// ones the protocol lists. The hand-written serialiser that stood here measured no faster (one
// core: 1.23 against 1.22 us for the identity answer, inside an identity call of about 31 us), so
// it went; the serialiser tests guard the text either way.
#include "json_text.h"

#include "framework/utf8.h"

namespace pellark {

namespace {

using nlohmann::json;

// Counts container depth and stops the parse at the first container too deep. Values are not
// built here; a second, ordinary parse builds them once the text is known to be acceptable.
struct DepthLimit : nlohmann::json_sax<json> {
  int depth = 0;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth <= kMaxJsonDepth; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return ++depth <= kMaxJsonDepth; }
  bool end_array() override { return --depth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

}  // namespace

std::optional<json> parse_request_json(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // nlohmann skips a leading byte order mark; only JSON whitespace may precede the value.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  DepthLimit limit;
  if (!json::sax_parse(text.begin(), text.end(), &limit, json::input_format_t::json,
                       /*strict=*/true, /*ignore_comments=*/false))
    return std::nullopt;
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string serialise_json(const json& value) {
  // Strict UTF-8: every string in an answer comes from a checked manifest or from us.
  return value.dump();
}

const nlohmann::json& json_at(const nlohmann::json& value,
                              const nlohmann::json::json_pointer& pointer) {
  static const nlohmann::json kNull;
  // Names are never array indices, so a level that is an array has none of them either.
  return value.contains(pointer) ? value.at(pointer) : kNull;
}

}  // namespace pellark
