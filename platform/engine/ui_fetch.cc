#include "ui_fetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "framework/full_io.h"

namespace pellark::ui {
namespace {

// Only this exact, case-sensitive prefix counts as a URL; any other text is treated as a file
// path.
constexpr std::string_view kHttp = "http://";

// Owns one descriptor and closes it on destruction. Declaring the move operations removes the
// implicit copies, so a descriptor is never closed twice. Move assignment swaps, so the descriptor
// previously held is closed when the moved-from temporary dies.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// An open source of bytes: its descriptor, the total when known, and body bytes already read
// with the response header.
struct Source {
  Fd fd;
  uint64_t total = 0;
  bool total_known = false;
  std::string head;
};

// Accepts only regular files, so a directory or a pipe yields nullopt. The size from fstat becomes
// the total, so drain fails if the file grows or shrinks while it is being read.
std::optional<Source> open_file(const std::string& path) {
  Source source;
  source.fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!source.fd) return std::nullopt;
  struct stat st {};
  if (::fstat(source.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  source.total = static_cast<uint64_t>(st.st_size);
  source.total_known = true;
  return source;
}

// GET over HTTP/1.0 from a host on the loopback network (127.0.0.0/8 or "localhost"); the
// response must be 200, and its Content-Length, when given, is the total.
std::optional<Source> open_http(const std::string& url) {
  std::string_view rest = std::string_view(url).substr(kHttp.size());
  size_t slash = rest.find('/');
  std::string authority(rest.substr(0, slash));
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string host = authority;
  unsigned port = 80;
  if (size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    char* end = nullptr;
    unsigned long value = std::strtoul(authority.c_str() + colon + 1, &end, 10);
    // An empty port, trailing characters, 0 or anything above 65535 is rejected, never clamped.
    if (end == authority.c_str() + colon + 1 || *end != '\0' || value == 0 || value > 65535)
      return std::nullopt;
    port = static_cast<unsigned>(value);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (host == "localhost") host = "127.0.0.1";
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;
  if ((ntohl(address.sin_addr.s_addr) >> 24) != 127) return std::nullopt;

  Source source;
  source.fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!source.fd) return std::nullopt;
  // A peer that stalls for 30 seconds makes read or write fail, and with it the fetch. A failure
  // to set the limits is ignored.
  timeval limit{30, 0};
  (void)::setsockopt(source.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(source.fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int rc;
  do {
    rc = ::connect(source.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  std::string request =
      "GET " + target + " HTTP/1.0\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
  if (write_full(source.fd.get(), request.data(), request.size()) != 0) return std::nullopt;

  std::string head;
  size_t end = std::string::npos;
  char buffer[4096];
  // Reads until the blank line that ends the header. End of stream first, or more than 64 KiB
  // without a blank line, fails. Bytes read past the blank line are body bytes and are kept.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > 65536) return std::nullopt;
    ssize_t n = ::read(source.fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    head.append(buffer, static_cast<size_t>(n));
  }
  // The header keeps the CRLF that ends its last line, so every header line ends in CRLF, which
  // the loop below relies on. For "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello" the body
  // part is "hello".
  std::string header = head.substr(0, end + 2);
  source.head = head.substr(end + 4);
  // "HTTP/1.x 200 ..."
  if (header.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  size_t space = header.find(' ');
  // The status is the three characters after the first space. Any code but 200 fails, including
  // redirects.
  if (space == std::string::npos || header.compare(space + 1, 3, "200") != 0) return std::nullopt;
  // Starts at the end of the status line. Each pass takes the text up to the next CRLF and stops
  // at the CRLF that ends the header.
  for (size_t at = header.find("\r\n"); at != std::string::npos && at + 2 < header.size();) {
    size_t next = header.find("\r\n", at + 2);
    std::string line = header.substr(at + 2, next - at - 2);
    at = next;
    constexpr std::string_view kLength = "content-length:";
    // The name is compared without regard to case, and the line must hold more than the name.
    // strtoull skips spaces, so "Content-Length: 5" gives 5. A value without digits fails the
    // fetch, and a later matching line overrides an earlier one.
    if (line.size() <= kLength.size()) continue;
    bool match = true;
    for (size_t i = 0; i < kLength.size(); ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = match && c == kLength[i];
    }
    if (!match) continue;
    char* stop = nullptr;
    unsigned long long value = std::strtoull(line.c_str() + kLength.size(), &stop, 10);
    if (stop == line.c_str() + kLength.size()) return std::nullopt;
    source.total = value;
    source.total_known = true;
  }
  return source;
}

std::optional<Source> open_location(const std::string& location) {
  return is_url(location) ? open_http(location) : open_file(location);
}

// Hands every byte of `source` to `consume`, checking the total when there is one.
template <class Consume>
bool drain(Source& source, Consume&& consume) {
  uint64_t done = 0;
  if (!source.head.empty()) {
    done = source.head.size();
    if (!consume(source.head.data(), source.head.size(), done)) return false;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(source.fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
    if (!consume(buffer, static_cast<size_t>(n), done)) return false;
  }
  return !source.total_known || done == source.total;
}

}  // namespace

bool is_url(const std::string& location) {
  return location.compare(0, kHttp.size(), kHttp) == 0;
}

std::string resolve_location(const std::string& feed, const std::string& relative) {
  if (is_url(relative) || (!relative.empty() && relative.front() == '/')) return relative;
  size_t slash = feed.rfind('/');
  if (is_url(feed) && slash < kHttp.size()) return feed + "/" + relative;
  if (slash == std::string::npos) return relative;
  return feed.substr(0, slash + 1) + relative;
}

// The text after the last slash: ".../v2/app.AppImage" gives "app.AppImage". A trailing slash, "."
// or ".." gives the empty string.
std::string last_component(const std::string& location) {
  size_t slash = location.rfind('/');
  std::string name = slash == std::string::npos ? location : location.substr(slash + 1);
  return name == "." || name == ".." ? std::string() : name;
}

std::optional<std::string> fetch_text(const std::string& location, uint64_t limit) {
  auto source = open_location(location);
  if (!source) return std::nullopt;
  std::string text;
  bool ok = drain(*source, [&](const char* data, size_t size, uint64_t done) {
    // The limit applies to the running count, so the text never exceeds `limit` bytes. With a
    // limit of 1024, a 1025-byte body returns nullopt.
    if (done > limit) return false;
    text.append(data, size);
    return true;
  });
  if (!ok) return std::nullopt;
  return text;
}

std::optional<uint64_t> fetch_to_file(const std::string& location, const std::string& destination,
                                      const Progress& progress) {
  auto source = open_location(location);
  if (!source) return std::nullopt;
  // Writes into destination plus ".part", truncating any earlier one. O_NOFOLLOW makes the open
  // fail when that name is a symbolic link.
  std::string partial = destination + ".part";
  Fd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out) return std::nullopt;
  uint64_t total = 0;
  bool ok = drain(*source, [&](const char* data, size_t size, uint64_t done) {
    total = done;
    if (write_full(out.get(), data, size) != 0) return false;
    // Called after each successful write; a total of 0 means it is unknown.
    if (progress) progress(done, source->total_known ? source->total : 0);
    return true;
  });
  // The data is synced before the rename, so the destination name only ever refers to a complete
  // download. On any failure the partial file is removed and the destination is left as it was; on
  // success the byte count is returned.
  ok = ok && ::fsync(out.get()) == 0 && ::rename(partial.c_str(), destination.c_str()) == 0;
  if (!ok) {
    (void)::unlink(partial.c_str());
    return std::nullopt;
  }
  return total;
}

}  // namespace pellark::ui
