// What the commands of `tamsorel` share: exit statuses, usage errors, the
// line reporter with its progress line, and opening a sprite the way every
// command reads one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "image/frame_reader.h"

namespace tamsorel::cli {

// What the tool lets one file cost: the core's limits.
constexpr SpriteLimits kToolLimits{};

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

extern const char kUsage[];

// "tamsorel: PROBLEM" and the usage lines on stderr; returns kExitUsage.
int UsageError(const std::string& problem);

// Lines on stderr, each one line whatever the names in it hold (control
// characters escaped), with a progress line on a terminal that each
// message first takes away.
class Reporter {
 public:
  explicit Reporter(bool progress);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // A problem (the caller fails) or a warning.
  void Problem(const std::string& line);
  // "VERB DONE/TOTAL: WHAT", shown only on a terminal.
  void Progress(const char* verb, std::size_t done, std::size_t total, const std::string& what);
  void Clear();

 private:
  bool progress_;
  bool shown_ = false;
};

// The sprite file at `path` opened for reading with the tool's limits; its
// name decides the kind.  Null with the reason in words otherwise.
std::unique_ptr<FrameReader> OpenSprite(const std::string& path, std::string* problem);

// The commands that make sprites (make_sprite.cpp).
int Create(const std::vector<std::string>& args);
int Convert(const std::vector<std::string>& args);

}  // namespace tamsorel::cli
