// Files of the Windows command-line tools (thumbhost, tamsorel): which input
// paths are usable, and writing an output file complete or not at all,
// streamed or from bytes in memory.  The Win32 counterpart of
// tools/tool_rules/tool_files.h.  Every message is one line in words a user
// understands; the callers print it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tamsorel::win32_files {

// UTF-8 for messages.
std::string Narrow(const std::wstring& text);

// The words for a Win32 error: "permission denied", "no such file", ...
std::string Win32ErrorText(DWORD error);

// "" when `path` names an existing regular file; otherwise "no such file",
// "is a directory", "not a regular file" (devices such as NUL or CON, pipes)
// or another reason.  Opens for querying attributes only, so nothing is read
// and a device or pipe never blocks.
std::string InputFileProblem(const std::wstring& path);

// 32 or 64 for a PE image built for x86 or x64, -1 for one built for
// another processor, 0 when `path` is no PE image (or cannot be read).
int ImageBits(const std::wstring& path);

// Why `out` cannot be written as the output made from `input`, or "" when it
// can: "cannot write OUT: is a directory", "...: not a regular file", "...:
// it is the input file", "...: its folder does not exist".  A symbolic link counts
// as the file it points to.
std::string OutputFileProblem(const std::wstring& out, const std::wstring& input);

// Where a producer puts an output file's content: the temporary file that
// replaces the output once it is whole.  Bytes are appended in order, and
// bytes already appended may be written again (a directory whose offsets
// are known only at the end).  A call returns false when the bytes could not
// be written; the first failure sticks, every later call fails too, and its
// Win32 error becomes WriteOutputFile's message.
class OutputSink {
 public:
  virtual bool Append(const uint8_t* bytes, std::size_t count) = 0;
  // `offset` + `count` must not pass the bytes appended so far.
  virtual bool Overwrite(uint64_t offset, const uint8_t* bytes, std::size_t count) = 0;

 protected:
  ~OutputSink() = default;
};

// Checks as OutputFileProblem does (a refused output never reaches
// `produce`), then creates a temporary file in the folder of the file that
// is written, lets `produce` write the content into it, and replaces that
// file with it in one step (MoveFileExW) once `produce` returned true, no
// write failed and the bytes are on disk.  A replaced file keeps its
// attributes and its access list (and its owner where the user may set
// owners).  The temporary file is removed on every other path: a failed
// write, `produce` returning false or throwing (the exception passes on),
// and Ctrl+C, Ctrl+Break or the console closing.  Returns "" or one message
// line: the refusal, "cannot write OUT: REASON" for a failed write, or
// "cannot write OUT: failed" when `produce` gave up without one (its caller
// knows why).
std::string WriteOutputFile(const std::wstring& out, const std::wstring& input,
                            const std::function<bool(OutputSink& sink)>& produce);

// The same with the whole content in `bytes`.
std::string WriteOutputFile(const std::wstring& out, const std::wstring& input,
                            const std::vector<uint8_t>& bytes);

}  // namespace tamsorel::win32_files
