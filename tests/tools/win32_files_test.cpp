// The Windows tools' output rule on a real file system (under Wine): the
// streamed form writes what its producer appends and overwrites, leaves the
// old file as it was until the new one is whole, and removes its temporary
// file on every path that does not replace the file; refusals come before
// the producer runs; the byte-vector form is the same rule.
#include "win32_files/win32_files.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/win32_owner.h"

namespace tamsorel::win32_files {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A fresh folder under %TEMP%, removed with its files at the end.
class TempFolder {
 public:
  TempFolder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    static int serial = 0;
    path_ = std::wstring(temp) + L"win32_files " + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++serial);
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TempFolder() {
    for (const std::wstring& name : Names()) {
      const std::wstring path = *this / name;
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (!DeleteFileW(path.c_str())) RemoveDirectoryW(path.c_str());
    }
    RemoveDirectoryW(path_.c_str());
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

  std::set<std::wstring> Names() const {
    std::set<std::wstring> names;
    WIN32_FIND_DATAW found;
    UniqueFind search(FindFirstFileW((path_ + L"\\*").c_str(), &found));
    if (!search.valid()) return names;
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.insert(name);
    } while (FindNextFileW(search.get(), &found));
    return names;
  }

 private:
  std::wstring path_;
};

void Put(const std::wstring& path, const std::string& text) {
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.valid());
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
  ASSERT_EQ(written, text.size());
}

std::string Get(const std::wstring& path) {
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file.valid()) return "<unreadable>";
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  return text;
}

TEST(StreamedOutputFile, WritesWhatIsAppendedAndOverwrittenAndReplacesOnlyWhenWhole) {
  TempFolder folder;
  const std::wstring out = folder / L"out.c16", input = folder / L"in.spr";
  Put(out, "the old content, longer than the new");
  Put(input, "input");
  ASSERT_TRUE(SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_HIDDEN));
  std::set<std::wstring> during;
  std::string outDuring;
  const std::string message = WriteOutputFile(out, input, [&](OutputSink& sink) {
    // A directory written first with room for its offsets, filled in last,
    // over appends of several sizes.
    const Bytes head = BytesOf("[....]"), body = BytesOf("body"), offsets = BytesOf("1234");
    if (!sink.Append(head.data(), head.size())) return false;
    for (int i = 0; i < 3; ++i)
      if (!sink.Append(body.data(), body.size())) return false;
    if (!sink.Append(nullptr, 0)) return false;
    if (!sink.Overwrite(1, offsets.data(), offsets.size())) return false;
    if (!sink.Append(head.data() + 5, 1)) return false;  // appends still go to the end
    during = folder.Names();
    outDuring = Get(out);
    return true;
  });
  EXPECT_EQ(message, "");
  EXPECT_EQ(Get(out), "[1234]bodybodybody]");
  EXPECT_EQ(outDuring, "the old content, longer than the new") << "OUT is replaced only when whole";
  EXPECT_EQ(during.size(), 3u) << "one temporary file beside OUT while it is written";
  EXPECT_EQ(folder.Names(), (std::set<std::wstring>{L"in.spr", L"out.c16"}));
  EXPECT_TRUE(GetFileAttributesW(out.c_str()) & FILE_ATTRIBUTE_HIDDEN) << "a replaced file keeps its attributes";

  // The byte-vector form is the same rule.
  EXPECT_EQ(WriteOutputFile(folder / L"new.s16", input, BytesOf("whole")), "");
  EXPECT_EQ(Get(folder / L"new.s16"), "whole");
  EXPECT_EQ(folder.Names(), (std::set<std::wstring>{L"in.spr", L"new.s16", L"out.c16"}));
}

// Every way a producer fails leaves OUT as it was (or absent) and no
// temporary file; a failed write sticks and is named in the message.
TEST(StreamedOutputFile, FailureLeavesOutAsItWasAndNoTemporary) {
  struct Case {
    const char* what;
    std::function<bool(OutputSink&)> produce;
    const char* reason;  // after "cannot write OUT: "; null: only not "failed"
  };
  const Bytes some = BytesOf("new bytes");
  const Case cases[] = {
      {"the producer gives up", [&](OutputSink& sink) { return !sink.Append(some.data(), some.size()); }, "failed"},
      {"the producer gives up at once", [](OutputSink&) { return false; }, "failed"},
      {"an overwrite past the end, then appends",
       [&](OutputSink& sink) {
         sink.Append(some.data(), some.size());
         const bool past = sink.Overwrite(some.size() - 2, some.data(), 3);
         const bool after = sink.Append(some.data(), some.size());  // the failure sticks
         return !past && !after;  // claims success: the failed write still fails the file
       },
       nullptr},
  };
  for (const Case& c : cases) {
    for (const bool exists : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (exists ? ", over a file" : ", no file yet"));
      TempFolder folder;
      const std::wstring out = folder / L"out.s16";
      if (exists) Put(out, "old");
      const std::set<std::wstring> before = folder.Names();
      const std::string message = WriteOutputFile(out, L"", c.produce);
      const std::string prefix = "cannot write " + Narrow(out) + ": ";
      ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0) << message;
      if (c.reason != nullptr) {
        EXPECT_EQ(message.substr(prefix.size()), c.reason);
      } else {
        EXPECT_NE(message.substr(prefix.size()), "failed") << "the failed write is named";
      }
      EXPECT_EQ(folder.Names(), before);
      if (exists) {
        EXPECT_EQ(Get(out), "old");
      }
    }
  }
}

TEST(StreamedOutputFile, ExceptionFromTheProducerPassesOnAndRemovesTheTemporary) {
  TempFolder folder;
  const std::wstring out = folder / L"out.spr";
  Put(out, "old");
  const Bytes some = BytesOf("new");
  EXPECT_THROW(WriteOutputFile(out, L"",
                               [&](OutputSink& sink) -> bool {
                                 sink.Append(some.data(), some.size());
                                 throw std::bad_alloc();
                               }),
               std::bad_alloc);
  EXPECT_EQ(folder.Names(), std::set<std::wstring>{L"out.spr"});
  EXPECT_EQ(Get(out), "old");
}

// Outputs the rule refuses: the producer never runs, nothing changes, and
// the message is OutputFileProblem's.
TEST(StreamedOutputFile, RefusalsComeBeforeTheProducer) {
  TempFolder folder;
  const std::wstring input = folder / L"in.spr", readOnly = folder / L"locked.s16", dir = folder / L"dir.c16";
  Put(input, "input");
  Put(readOnly, "locked");
  ASSERT_TRUE(SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  const struct {
    std::wstring out;
    const char* reason;
  } cases[] = {
      {input, "it is the input file"},
      {readOnly, "it is read-only"},
      {dir, "is a directory"},
      {folder / L"NUL.s16", "not a regular file"},
      {folder / L"missing\\out.s16", "its folder does not exist"},
  };
  const std::set<std::wstring> before = folder.Names();
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.out));
    bool ran = false;
    const std::string message = WriteOutputFile(c.out, input, [&](OutputSink&) {
      ran = true;
      return true;
    });
    EXPECT_EQ(message, "cannot write " + Narrow(c.out) + ": " + c.reason);
    EXPECT_EQ(message, OutputFileProblem(c.out, input));
    EXPECT_FALSE(ran);
  }
  EXPECT_EQ(folder.Names(), before);
  EXPECT_EQ(Get(input), "input");
  EXPECT_EQ(Get(readOnly), "locked");
}

}  // namespace
}  // namespace tamsorel::win32_files
