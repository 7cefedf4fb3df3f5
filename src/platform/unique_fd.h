// A POSIX file descriptor with one owner, on the project's owner template:
// closed when its owner goes, unless handed on with release().  POSIX only.
#pragma once

#include <unistd.h>

#include "common/unique_handle.h"

namespace tamsorel {

struct FdTraits {
  using Type = int;
  static int Invalid() { return -1; }
  static bool Valid(int fd) { return fd >= 0; }
  static bool Close(int fd) { return ::close(fd) == 0; }
};
using UniqueFd = UniqueHandle<FdTraits>;

}  // namespace tamsorel
