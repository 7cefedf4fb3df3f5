/*
 * Holds what the tamsorel commands share: the usage text with its usage failure, a stderr
 * reporter, and opening a sprite under the tool's limits. The reporter keeps at most one progress
 * line on screen, with `shown_` recording whether one is there. Problem, Progress and the
 * destructor erase that line before anything else is printed.
 */
#include "tamsorel/cli_common.h"

#include <cstdio>

#include "platform/path_text.h"
#include "sprite/sprite_format.h"
#include "tamsorel/tool_platform.h"
#include "tool_rules/message_line.h"

namespace tamsorel::cli {

const char kUsage[] =
    "usage: tamsorel info [--json] FILE...\n"
    "       tamsorel export [-o DIR] [--frames LIST] [--sheet [--columns N]] FILE...\n"
    "       tamsorel create -o OUT [--format rgb565|rgb555] FRAME.png...\n"
    "       tamsorel create -o OUT [--format rgb565|rgb555] --sheet SHEET.png --cell WxH [--count N]\n"
    "       tamsorel convert [--format rgb565|rgb555] IN OUT\n";

int UsageError(const std::string& problem) {
  std::fprintf(stderr, "tamsorel: %s\n%s", OneLine(problem).c_str(), kUsage);
  return kExitUsage;
}

// Progress is shown only when asked for and stderr is a terminal, so redirected stderr never gets
// the erase sequences.
Reporter::Reporter(bool progress) : progress_(progress && StderrIsTerminal()) {}

Reporter::~Reporter() { Clear(); }

void Reporter::Problem(const std::string& line) {
  Clear();
  std::fprintf(stderr, "%s\n", OneLine(line).c_str());
}

void Reporter::Progress(const char* verb, std::size_t done, std::size_t total, const std::string& what) {
  if (!progress_) return;
  Clear();
  // No newline here, so that Clear can erase this line in place.
  std::fprintf(stderr, "%s %zu/%zu: %s", verb, done, total, OneLine(what).c_str());
  std::fflush(stderr);
  shown_ = true;
}

void Reporter::Clear() {
  if (!shown_) return;
  // Carriage return, then the terminal's erase-to-end-of-line sequence.
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

std::unique_ptr<FrameReader> OpenSprite(const std::string& path, std::string* problem) {
  std::unique_ptr<ByteSource> source = OpenInput(path, problem);
  if (!source) return nullptr;
  Verdict verdict;
  std::unique_ptr<FrameReader> reader = FrameReader::Open(std::move(source), KindOfName(path), kToolLimits, &verdict);
  // The verdict's reason is used only when no reader came back.
  if (!reader) *problem = "not a readable sprite: " + verdict.reason;
  return reader;
}

}  // namespace tamsorel::cli
