// Fetching the release feed and the files it lists: a local path, or an http:// URL on the
// loopback network by a plain HTTP/1.0 GET. The stand-in UI program needs no library for it
// beyond what every desktop has.
#ifndef PELLARK_PLATFORM_UI_FETCH_H_
#define PELLARK_PLATFORM_UI_FETCH_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pellark::ui {

// True for an http:// URL, false for a file path.
bool is_url(const std::string& location);

// `relative` read against the location of the feed: a URL or an absolute path stays as it is;
// anything else replaces the feed's last component.
std::string resolve_location(const std::string& feed, const std::string& relative);

// The last component of a path or URL, "" when there is none or it is "." or "..".
std::string last_component(const std::string& location);

// Bytes so far and the total (0 while unknown).
using Progress = std::function<void(uint64_t done, uint64_t total)>;

// Everything `location` holds, at most `limit` bytes; nullopt on any failure.
std::optional<std::string> fetch_text(const std::string& location, uint64_t limit);

// Writes what `location` holds to `destination` (through a temporary file renamed over it),
// calling `progress` as it goes. The number of bytes, or nullopt on any failure, when
// `destination` is left as it was.
std::optional<uint64_t> fetch_to_file(const std::string& location, const std::string& destination,
                                      const Progress& progress);

}  // namespace pellark::ui

#endif
