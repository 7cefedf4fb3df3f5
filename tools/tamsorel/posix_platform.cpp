// tamsorel's system side on Linux: the native tools' file rules
// (tools/tool_rules/tool_files.h), libpng, and main.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tool_rules/tool_files.h"
#include "platform/path_text.h"
#include "platform/file_source.h"
#include "png/png_writer.h"
#include "tamsorel/tool_platform.h"

namespace tamsorel::cli {

// InputFileProblem is checked first, and any text it returns is passed back with a null source;
// only a path with no problem is converted to UTF-16 and opened, and OpenFileSource may still fill
// problem itself.
std::unique_ptr<ByteSource> OpenInput(const std::string& path, std::string* problem) {
  *problem = InputFileProblem(path);
  if (!problem->empty()) return nullptr;
  return OpenFileSource(PathToUtf16(path), problem);
}

std::string OutputFolderProblem(const std::string& dir) {
  struct stat info;
  // The folder is looked up with stat; a missing folder (ENOENT) gets its own wording, and any
  // other errno is shown through ErrnoText.
  if (::stat(dir.c_str(), &info) != 0)
    return "cannot write to " + dir + ": " + (errno == ENOENT ? std::string("no such folder") : ErrnoText(errno));
  // The path exists but is something other than a directory, so PNG files could not be created
  // inside it.
  if (!S_ISDIR(info.st_mode)) return "cannot write to " + dir + ": not a folder";
  return {};
}

std::string WritePngFile(const std::string& out, const std::string& input, RgbaRows& rows) {
  std::string encodeProblem;
  // An encoding problem that the WritePng lambda leaves in encodeProblem is reported in preference
  // to WritePngOutputFile's own result.
  const std::string problem = WritePngOutputFile(
      out, input, [&rows](const ByteSink& sink) { return WritePng(rows, sink); }, &encodeProblem);
  if (!encodeProblem.empty()) return "cannot write " + out + ": " + encodeProblem;
  return problem;
}

std::string OutputProblem(const std::string& out, const std::string& input) { return OutputFileProblem(out, input); }

namespace {

// The temporary file's descriptor as a sprite's sink: appends where the
// file ends, overwrites at offsets.  Keeps errno of a failed write.
class FileSink final : public SpriteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}

  // Partial writes are resumed from where they stopped, and EINTR retries the call. A write that
  // returns 0 is recorded as EIO, so the loop cannot spin forever.
  bool Append(const uint8_t* bytes, std::size_t count) override {
    while (count > 0) {
      const ssize_t n = ::write(fd_, bytes, count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno : EIO;
        return false;
      }
      bytes += n;
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool Overwrite(uint64_t offset, const uint8_t* bytes, std::size_t count) override {
    while (count > 0) {
      // pwrite writes at an explicit offset and leaves the descriptor's file position unchanged,
      // so later Append calls continue where they left off.
      const ssize_t n = ::pwrite(fd_, bytes, count, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno : EIO;
        return false;
      }
      bytes += n;
      offset += static_cast<uint64_t>(n);
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int error() const { return error_; }

 private:
  int fd_;
  // Stays 0 until a write fails; it then holds that failure's errno, or EIO for a zero-byte write.
  int error_ = 0;
};

}  // namespace

std::string WriteSpriteFile(const std::string& out, const std::string& input,
                            const std::function<bool(SpriteSink& sink)>& produce) {
  // A failed write comes back through errno and WriteOutputFile's message.
  return WriteOutputFile(out, input, [&produce](int fd) {
    FileSink sink(fd);
    const bool made = produce(sink);
    // errno is cleared on success so that a stale value is not reported. When produce fails for a
    // reason other than a write, sink.error() is 0, and errno becomes 0.
    errno = made ? 0 : sink.error();
    return made;
  });
}

// POSIX names are bytes, so JsonString treats a UTF-8-encoded surrogate in a name as invalid and
// escapes its bytes one by one.
const bool kNamesAreUtf16 = false;

// "walk.c16" gives "" (JoinPath then uses the bare name), "/walk.c16" gives "/", and
// "a/b/walk.c16" gives "a/b".
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Only the last dot is cut, and a leading dot is kept: "a/walk.c16" gives "walk", "x.tar.c16"
// gives "x.tar", and ".hidden" stays ".hidden".
std::string StemOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// A separator is added only when the folder lacks one: ("a", "x.png") gives "a/x.png", and ("/",
// "x.png") gives "/x.png".
std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The key is the path text unchanged, so Exporter's duplicate check compares output paths exactly
// as they were joined.
std::string OutputKey(const std::string& path) { return path; }

// isatty returns 1 only when the descriptor refers to a terminal.
bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace tamsorel::cli

int main(int argc, char** argv) {
  // argv[0], the program name, is dropped; Run sees the command as its first element.
  return tamsorel::cli::Run(std::vector<std::string>(argv + 1, argv + argc));
}
