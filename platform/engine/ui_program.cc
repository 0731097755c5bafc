/*
 * Drives the installed updater library from the UI side: it binds the two request functions the
 * library exports, sends JSON requests through them, and runs one update cycle against a release
 * feed. run_update_cycle asks the updater for its identity, reads the feed and builds a
 * newest-first list of candidates for this architecture. An Updater then works through that list:
 * for a feed on the network it downloads the delta or the full package, asks the updater to
 * prepare it, then to install it. Every request and answer is echoed to standard output as a "ui:"
 * line, while the status callback gets the readable steps; reaching the end of the loop means no
 * candidate could be installed.
 */
#include "ui_program.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

#include "ui_fetch.h"
#include "ui_version.h"

namespace pellark::ui {
namespace {

// The updater library is expected in lib/ beside the running executable, found through
// /proc/self/exe: /opt/app/pellark gives /opt/app/lib/libpellark_updater.so. An empty result means
// the link could not be read, and bind then leaves the channel without a library.
std::string updater_library_path() {
  char buffer[4096];
  // readlink writes no terminating zero, so the returned length n is what bounds the view.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string_view exe(buffer, static_cast<std::size_t>(n));
  auto slash = exe.rfind('/');
  std::string dir(slash == std::string_view::npos ? exe : exe.substr(0, slash));
  return dir + "/lib/libpellark_updater.so";
}

// Each line is flushed at once, so a reader on a pipe sees it as it is printed rather than when
// the buffer fills.
void print_line(std::string_view kind, std::string_view text) {
  std::printf("ui: %.*s %.*s\n", static_cast<int>(kind.size()), kind.data(),
              static_cast<int>(text.size()), text.data());
  std::fflush(stdout);
}

// Sends one request, printing it and its answer.
std::optional<nlohmann::json> send_request(const RequestChannel& channel,
                                           const nlohmann::json& request) {
  std::string text = request.dump();
  print_line("request", text);
  auto answer = channel.call(text);
  if (!answer) {
    print_line("answer", "(none)");
    return std::nullopt;
  }
  print_line("answer", *answer);
  // Parsing without exceptions: an answer that is not JSON becomes a discarded value and is
  // treated like no answer, though it was still printed above.
  auto parsed = nlohmann::json::parse(*answer, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// A member of `object` of the expected type, else `fallback`: the answer comes from another
// library, and json::value would throw on a member of another type.
std::string text_member(const nlohmann::json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool flag_member(const nlohmann::json& object, const char* key) {
  // True only for a member that is present, boolean and true; a missing or mistyped member reads
  // as false.
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool succeeded(const std::optional<nlohmann::json>& answer) {
  // Any answer with a "result" member counts, whatever that member holds; an "error" answer, a
  // non-object or no answer does not.
  return answer && answer->is_object() && answer->contains("result");
}

}  // namespace

// Binding ends in one of three states that callers tell apart: no handle (library_loaded is
// false), a handle with a symbol missing (bound is false), or both functions found.
RequestChannel RequestChannel::bind() {
  RequestChannel channel;
  std::string path = updater_library_path();
  if (path.empty()) return channel;
  // The executable has normally loaded it already; only load it ourselves if it did not.
  channel.handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (channel.handle_ == nullptr) channel.handle_ = dlopen(path.c_str(), RTLD_NOW);
  if (channel.handle_ == nullptr) return channel;
  // Each symbol is looked up on its own; if either is absent the channel stays unbound, since
  // bound() needs both.
  channel.call_ =
      reinterpret_cast<char* (*)(const char*)>(dlsym(channel.handle_, "pellark_update_call"));
  channel.free_ = reinterpret_cast<void (*)(char*)>(dlsym(channel.handle_, "pellark_update_free"));
  return channel;
}

// The library allocates the answer, so it is copied into a std::string and handed back to the
// library's own free function rather than released here.
std::optional<std::string> RequestChannel::call(const std::string& request) const {
  if (!bound()) return std::nullopt;
  char* answer = call_(request.c_str());
  if (answer == nullptr) return std::nullopt;
  std::string text(answer);
  free_(answer);
  return text;
}

Identity ask_identity(const RequestChannel& channel) {
  // Each way of failing gets its own "unavailable:" tag in the answer, so the caller can tell a
  // missing library from one without the channel or an updater that said nothing.
  if (!channel.library_loaded()) return {"unavailable:no-library", "Updater library not found"};
  if (!channel.bound()) {
    return {"unavailable:no-request-channel", "Updater library has no request channel"};
  }
  auto answer = channel.call(R"({"method":"identity"})");
  if (!answer) return {"unavailable:no-answer", "Updater gave no answer"};
  auto parsed = nlohmann::json::parse(*answer, nullptr, false);
  // A "result" object means an installed application; missing or non-string members show as "?"
  // instead of throwing, and the install flag picks between the two phrasings.
  if (parsed.is_object() && parsed.contains("result") && parsed["result"].is_object()) {
    const auto& r = parsed["result"];
    std::string summary =
        "Installed: " + text_member(r, "packageId", "?") + " " + text_member(r, "version", "?");
    summary += flag_member(r, "install") ? " (can update itself)" : " (cannot update itself)";
    return {*answer, summary};
  }
  // An "error" string becomes the reason the application is not installed; any other shape,
  // unparsable text included, falls to the last line with the raw answer kept.
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
    return {*answer, "Not installed: " + parsed["error"].get<std::string>()};
  }
  return {*answer, "Updater answer not understood"};
}

namespace {

// The machineArchitecture this program was built for, as manifests name it.
constexpr const char* kArchitecture =
#if defined(__x86_64__)
    "x64";
#elif defined(__aarch64__)
    "arm64";
#else
    "";
#endif

// One package of the feed this installation could take.
struct Candidate {
  std::string version;
  // Points into the parsed feed, so a Candidate is valid only while that JSON lives;
  // run_update_cycle keeps the feed alive for the whole loop.
  const nlohmann::json* entry;
};

// The feed's packages newer than `installed` for this architecture, newest first. The feed is
// {"format":1,"releases":[...]}, or the older bare array of descriptors.
std::vector<Candidate> candidates(const nlohmann::json& feed, const std::string& installed) {
  // A bare array is used as it is; an object without "releases" yields no candidates.
  const nlohmann::json* releases = &feed;
  if (feed.is_object()) {
    auto it = feed.find("releases");
    if (it == feed.end()) return {};
    releases = &*it;
  }
  std::vector<Candidate> found;
  if (!releases->is_array()) return found;
  for (const auto& entry : *releases) {
    // Entries need a string path and an object release; anything else in the array is skipped
    // rather than failing the whole feed.
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
    if (!entry.contains("release") || !entry["release"].is_object()) continue;
    std::string version = text_member(entry["release"], "displayVersion", "");
    // A missing machineArchitecture defaults to this build's, so an entry without one is taken on
    // any architecture.
    std::string arch = text_member(entry, "machineArchitecture", kArchitecture);
    if (arch != kArchitecture) continue;
    // A version that does not parse, a missing displayVersion or an empty installed version alike,
    // compares as nullopt and is skipped, so an installation that reports no version finds no
    // candidates at all.
    auto newer = compare_versions(version, installed);
    if (!newer || *newer <= 0) continue;
    found.push_back({version, &entry});
  }
  // Ordered by "a is newer than b": feed order 1.1.0, 1.3.0, 1.2.0 becomes 1.3.0, 1.2.0, 1.1.0.
  // Being stable, versions that compare equal keep their feed order.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    auto order = compare_versions(a.version, b.version);
    return order && *order > 0;
  });
  return found;
}

// The delta of `entry` made against `installed`, when the feed has one.
const nlohmann::json* delta_for(const nlohmann::json& entry, const std::string& installed) {
  auto deltas = entry.find("deltas");
  if (deltas == entry.end() || !deltas->is_array()) return nullptr;
  for (const auto& delta : *deltas) {
    // baseVersion is compared as text, not by SemVer precedence, so only a delta made against
    // exactly the installed version string is chosen; the first such entry with a string path
    // wins.
    if (delta.is_object() && text_member(delta, "baseVersion", "") == installed &&
        delta.contains("path") && delta["path"].is_string())
      return &delta;
  }
  return nullptr;
}

// Where downloads go: PELLARK_DOWNLOAD_DIR, else the user's cache directory.
std::string download_dir() {
  // An explicit PELLARK_DOWNLOAD_DIR is used as given and is not created here.
  if (const char* dir = std::getenv("PELLARK_DOWNLOAD_DIR"); dir != nullptr && *dir != '\0')
    return dir;
  std::string cache;
  // XDG_CACHE_HOME and HOME count only when absolute. With neither, the empty result makes
  // try_release skip every package that would need a download.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    cache = std::string(home) + "/.cache";
  } else {
    return {};
  }
  // With HOME=/home/u and no XDG_CACHE_HOME this gives /home/u/.cache/pellark/downloads, each
  // level made 0700. mkdir results are ignored: an existing directory is the usual case.
  std::string dir = cache + "/pellark";
  (void)::mkdir(cache.c_str(), 0700);
  (void)::mkdir(dir.c_str(), 0700);
  dir += "/downloads";
  (void)::mkdir(dir.c_str(), 0700);
  return dir;
}

// Carries what one cycle needs across candidates: the channel and status callback by reference, so
// both must outlive it; the feed location to resolve relative paths against; the installed version
// to choose deltas by; and the bytes downloaded so far.
class Updater {
 public:
  Updater(const RequestChannel& channel, std::string feed, std::string installed,
          const std::function<void(std::string)>& status)
      : channel_(channel),
        feed_(std::move(feed)),
        installed_(std::move(installed)),
        status_(status) {}

  // Tries the candidate: through its delta when there is one, else (or when that fails) through
  // the full package. Returns only when it could not be installed.
  void try_release(const Candidate& candidate) {
    const nlohmann::json& entry = *candidate.entry;
    // Paths in the feed are resolved against the feed's own location, so a relative path in a feed
    // fetched by URL becomes a URL too.
    std::string location = resolve_location(feed_, entry["path"].get<std::string>());
    // A package on this machine is used where it is; one from the network is downloaded.
    std::string package = location;
    if (is_url(location)) {
      std::string name = last_component(location);
      // A download is named after the last component of its URL inside the download directory;
      // without a usable name or directory the candidate is given up with no message.
      if (name.empty() || downloads_.empty()) return;
      package = downloads_ + "/" + name;
    }
    // The release descriptor goes to the updater unchanged; prepare and install share this request
    // and differ only in method.
    nlohmann::json request = {{"path", package}, {"release", entry["release"]}};

    bool prepared = false;
    // Deltas are tried only for packages on the network; a local package is prepared where it is.
    if (const nlohmann::json* delta = delta_for(entry, installed_); delta && is_url(location))
      prepared = prepare_from_delta(candidate.version, *delta, request);
    if (!prepared) {
      // A failed full download gives up this candidate; a local package goes straight to prepare.
      if (is_url(location) && !download(candidate.version, "package", location, package)) return;
      request["method"] = "prepare";
      status_("Checking " + candidate.version + "…");
      prepared = succeeded(send_request(channel_, request));
    }
    if (!prepared) {
      print_line("fallback", candidate.version + " did not pass its checks");
      return;
    }
    status_("Installing " + candidate.version + "…");
    // install reuses the same path and release that prepare accepted.
    request["method"] = "install";
    (void)send_request(channel_, request);
    // A successful install ends the process; getting here means it failed.
    print_line("fallback", "installing " + candidate.version + " failed");
  }

  uint64_t downloaded() const { return downloaded_; }
  void set_downloads(std::string dir) { downloads_ = std::move(dir); }

 private:
  // Downloads the delta and asks the updater to prepare with release.delta describing it. The copy
  // keeps the caller's request free of the delta, so a full-package attempt after a failure sends
  // the plain release.
  bool prepare_from_delta(const std::string& version, const nlohmann::json& delta,
                          const nlohmann::json& request) {
    std::string location = resolve_location(feed_, delta["path"].get<std::string>());
    std::string name = last_component(location);
    if (name.empty()) return false;
    std::string file = downloads_ + "/" + name;
    if (!download(version, "delta", location, file)) return false;
    nlohmann::json with_delta = request;
    with_delta["method"] = "prepare";
    // Absent fields are sent as null rather than left out: value() with a null default returns
    // null for a missing key.
    with_delta["release"]["delta"] = {
        {"path", file},
        {"byteLength", delta.value("byteLength", nlohmann::json())},
        {"sha256", delta.value("sha256", nlohmann::json())},
        {"baseByteLength", delta.value("baseByteLength", nlohmann::json())},
        {"baseSha256", delta.value("baseSha256", nlohmann::json())}};
    status_("Checking " + version + " (rebuilt from its delta)…");
    bool prepared = succeeded(send_request(channel_, with_delta));
    (void)::unlink(file.c_str());  // the package is rebuilt, or the delta is of no use
    if (!prepared) print_line("fallback", "the delta of " + version + " failed: full package");
    return prepared;
  }

  // Shared by deltas and packages; what only labels the status and log lines. The byte count of
  // each success is added to downloaded_.
  bool download(const std::string& version, const char* what, const std::string& location,
                const std::string& file) {
    std::string label = "Downloading " + version + " (" + what + "): ";
    auto bytes = fetch_to_file(location, file, [&](uint64_t done, uint64_t total) {
      // Not every block: a line per MiB and the last one.
      if (done != total && done / (1 << 20) == last_shown_ / (1 << 20)) return;
      last_shown_ = done;
      status_(label + std::to_string(done) + " of " +
              (total ? std::to_string(total) : std::string("?")) + " bytes");
    });
    // Reset so the next download is throttled from zero again.
    last_shown_ = 0;
    if (!bytes) {
      print_line("fallback", std::string("download of the ") + what + " failed: " + location);
      return false;
    }
    downloaded_ += *bytes;
    print_line("download", std::string(what) + " " + std::to_string(*bytes) + " bytes " + location);
    return true;
  }

  const RequestChannel& channel_;
  std::string feed_;
  std::string installed_;
  const std::function<void(std::string)>& status_;
  std::string downloads_;
  // Total bytes over every successful download of this cycle, read through downloaded().
  uint64_t downloaded_ = 0;
  // The done value last reported, compared by whole MiB.
  uint64_t last_shown_ = 0;
};

}  // namespace

void run_update_cycle(const RequestChannel& channel, const std::string& feed_location,
                      const std::function<void(std::string)>& status) {
  auto identity = send_request(channel, {{"method", "identity"}});
  // Without a result object in the identity answer the application counts as not installed, and
  // the cycle stops before touching the feed.
  if (!succeeded(identity) || !(*identity)["result"].is_object()) {
    print_line("status", "not an installed application");
    status("Not an installed application: no updates");
    return;
  }
  // A missing version leaves installed empty, which candidates then matches against nothing.
  std::string installed = text_member((*identity)["result"], "version", "");

  // 16 << 20 caps the feed at 16 MiB.
  auto text = fetch_text(feed_location, 16 << 20);
  // A failed fetch parses the empty string, which is discarded, so fetch and parse failures share
  // one message.
  auto feed = nlohmann::json::parse(text ? *text : std::string(), nullptr, false);
  if (feed.is_discarded() || !(feed.is_array() || feed.is_object())) {
    print_line("status", "release feed unreadable");
    status("Release feed unreadable");
    return;
  }

  auto found = candidates(feed, installed);
  if (found.empty()) {
    print_line("status", "up to date");
    status("Up to date");
    return;
  }
  Updater updater(channel, feed_location, installed, status);
  // The download directory is worked out only once there is something to try, so an up-to-date run
  // creates no cache directories.
  updater.set_downloads(download_dir());
  // Newest first; one that fails its checks (say, signed only by a key this installation does
  // not know yet) leaves the older ones to try.
  for (const Candidate& candidate : found) updater.try_release(candidate);
  print_line("status", "no release could be installed");
  status("No newer release could be installed");
}

}  // namespace pellark::ui
