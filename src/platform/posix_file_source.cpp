// Sprite files through POSIX calls: pread at absolute offsets, so the
// reader's buffer keeps the position and no seek is ever made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/path_text.h"
#include "platform/posix_read.h"
#include "platform/file_source.h"
#include "platform/unique_fd.h"

namespace tamsorel {

namespace {

class PosixFileSource final : public ByteSource {
 public:
  PosixFileSource(UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}

  bool ReadAt(uint64_t offset, uint8_t* target, uint32_t count, uint32_t* obtained) override {
    return ReadAtOffset(fd_.get(), size_, offset, target, count, obtained);
  }
  uint64_t Size() const override { return size_; }

 private:
  UniqueFd fd_;
  uint64_t size_;
};

}  // namespace

std::unique_ptr<ByteSource> OpenFileSource(const std::u16string& path, std::string* problem) {
  const std::string name = PathFromUtf16(path.c_str());
  UniqueFd fd;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  do {
    fd.reset(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  } while (!fd && errno == EINTR);
  if (!fd) {
    *problem = errno == ENOENT ? "no such file" : errno == EACCES ? "permission denied" : "cannot be opened";
    return nullptr;
  }
  struct stat status;
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    *problem = "not a regular file";
    return nullptr;
  }
  const auto size = static_cast<uint64_t>(status.st_size);
  std::unique_ptr<ByteSource> source(new (std::nothrow) PosixFileSource(std::move(fd), size));
  if (!source) *problem = "out of memory";
  return source;
}

}  // namespace tamsorel
