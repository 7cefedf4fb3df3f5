// What `tamsorel` needs of the system it runs on, so that one command line
// (tamsorel.cpp) serves Linux and Windows: posix_platform.cpp and
// win32_platform.cpp.  Paths and messages are UTF-8 throughout; the Windows
// side converts at this edge.  Every message is meant to follow "NAME: " on
// one stderr line and says the reason in words.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sprite/byte_source.h"
#include "image/rgba.h"
#include "write/sprite_writer.h"

namespace tamsorel::cli {

// The whole command line (tamsorel.cpp): `args` without the program name,
// in UTF-8.  Returns the exit status.  Each platform's main (or wmain)
// converts its arguments and calls it.
int Run(const std::vector<std::string>& args);

// Opens a sprite file for reading.  Null when it cannot be used, with the
// reason in `*problem`: "no such file", "is a directory", "not a regular
// file" (devices, pipes), "permission denied", ...
std::unique_ptr<ByteSource> OpenInput(const std::string& path, std::string* problem);

// "" when `dir` names an existing folder; otherwise
// "cannot write to DIR: no such folder" (or "...: not a folder").
std::string OutputFolderProblem(const std::string& dir);

// Writes `rows` as an RGBA PNG to `out`, complete or not at all: a
// temporary file in the same folder replaced into place.  `out` may be
// absent or a regular file; devices, pipes and folders are refused, and so
// is `out` naming `input` (also through a link).  "" or one message line
// such as "cannot write OUT: permission denied".
std::string WritePngFile(const std::string& out, const std::string& input, RgbaRows& rows);

// "" when `out` may be written as an output made from `input` (not the
// input, also through a link; absent or a regular file that is not
// read-only; its folder exists), else the message WriteSpriteFile would
// give ("cannot write OUT: it is the input file").
std::string OutputProblem(const std::string& out, const std::string& input);

// Writes the sprite file `out` complete or not at all by the same rules as
// WritePngFile, never over `input`, streamed: `produce` writes the content
// into `sink`, a temporary file beside OUT (the system's file rules:
// tools/tool_rules, tools/win32_files), which replaces OUT only when
// `produce` returned true and every byte is on disk; on every other path it
// is removed.  Nothing of the file is held in memory here.  "" or one
// message line: OUT refused (as OutputProblem says), a write that failed
// ("cannot write OUT: no space left on the device"), or "cannot write OUT:
// failed" when `produce` gave up without a failed write (its own reason
// then stands).  An exception from `produce` passes on.
std::string WriteSpriteFile(const std::string& out, const std::string& input,
                            const std::function<bool(SpriteSink& sink)>& produce);

// Whether file names are UTF-16 underneath (Windows), where a name's lone
// surrogate reaches the tool as the three bytes UTF-8 would give it;
// otherwise names are bytes.
extern const bool kNamesAreUtf16;

// The folder part of `path` ("" when it has none) and its last component
// without the last extension ("walk" for "a/walk.c16", ".hidden" for
// ".hidden"); JoinPath puts a file name into a folder ("" meaning the
// current one).
std::string FolderOf(const std::string& path);
std::string StemOf(const std::string& path);
std::string JoinPath(const std::string& folder, const std::string& name);

// `path` as a key under which two spellings of one output name are equal:
// itself on Linux, upper-cased on Windows, whose file names ignore case.
std::string OutputKey(const std::string& path);

// Whether standard error is a terminal (the progress line goes there).
bool StderrIsTerminal();

}  // namespace tamsorel::cli
