// Figures for the thumbnail provider, measured in one run and printed, never
// asserted: for each sample, the time of one GetThumbnail(256) (a new
// object initialised with a stream of the file's bytes, as the thumbnail
// cache asks) against decoding frame 1 alone (the frame reader on the same
// bytes in memory, into BGRA), and the bytes the provider read against the
// file's size.
//   provider_figures.exe SAMPLES_DIR [ROUNDS]
#include <windows.h>
#include <objbase.h>
#include <thumbcache.h>

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <string>
#include <vector>

#include "image/frame_reader.h"
#include "test_stream.h"
#include "thumbnail_provider/thumbnail_provider.h"

namespace {

// Measures, for each sample file in a directory, how long the thumbnail provider takes to give a
// 256-pixel thumbnail from a stream of the file's bytes, against decoding frame 1 alone with the
// frame reader, and how many of the file's bytes the provider read. wmain keeps the names ending
// in .spr, .s16 or .c16 and reads each file whole with ReadAll. It runs ProviderThumbnail and
// FrameOneAlone once as a check, then times both alternately over the rounds with Now. It prints
// per-call averages and their ratio.
double Now() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Gives an empty vector when the file cannot be opened, its size cannot be read, or ReadFile
// fails. A zero-length file also gives an empty vector, without any read.
std::vector<uint8_t> ReadAll(const std::wstring& path) {
  std::vector<uint8_t> bytes;
  const tamsorel::UniqueFile file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER size = {};
  if (!file.valid() || !GetFileSizeEx(file.get(), &size)) return bytes;
  bytes.resize(static_cast<size_t>(size.QuadPart));
  DWORD got = 0;
  if (!bytes.empty() && !ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr))
    bytes.clear();
  return bytes;
}

// One provider thumbnail; the bytes the stream delivered, or -1.
long long ProviderThumbnail(const std::vector<uint8_t>& bytes, const std::wstring& name) {
  // raw points at the stream's own object, so its bytesRead tally can be read after the provider
  // is done. UINT64_MAX as the fail point lets every read succeed.
  testutil::TestStream* raw = nullptr;
  tamsorel::ComRef<IStream> stream = testutil::MakeTestStream(bytes, name, UINT64_MAX, &raw);
  tamsorel::ComRef<IInitializeWithStream> init;
  // A new provider is made on every call, so each timing includes creation, Initialize and
  // QueryInterface. Any failing step returns -1, which wmain reports as a failed sample.
  if (FAILED(tamsorel::CreateThumbnailProvider(nullptr, IID_IInitializeWithStream, init.out()))) return -1;
  if (FAILED(init->Initialize(stream.get(), STGM_READ))) return -1;
  tamsorel::ComRef<IThumbnailProvider> provider;
  if (FAILED(init->QueryInterface(tamsorel::kIidThumbnailProvider, provider.out()))) return -1;
  tamsorel::UniqueBitmap bitmap;
  WTS_ALPHATYPE alpha = WTSAT_UNKNOWN;
  if (FAILED(provider->GetThumbnail(256, bitmap.out(), &alpha))) return -1;
  // The tally covers every read the provider made through the stream, so it can be set against the
  // file size to show how much of the file one thumbnail needs.
  return static_cast<long long>(raw->bytesRead);
}

// Decodes frame index 0 from memory into tightly packed BGRA with a stride of width*4, so a 60x24
// frame fills 60*24*4 = 5760 bytes. Returns false if the reader cannot open the bytes or frame 0
// fails its check.
bool FrameOneAlone(const std::vector<uint8_t>& bytes, tamsorel::NameSays name, std::vector<uint8_t>* pixels) {
  tamsorel::Verdict verdict;
  auto reader = tamsorel::FrameReader::Open(std::make_unique<tamsorel::MemorySource>(bytes.data(), bytes.size()),
                                            name, {}, &verdict);
  if (!reader || reader->Check(0) != tamsorel::Status::kOk) return false;
  const auto& frame = reader->Frame(0);
  pixels->resize(std::size_t{frame.width} * frame.height * 4);
  return reader->ReadFrame(0, tamsorel::Channels::kBgra, pixels->data(), std::size_t{frame.width} * 4) ==
         tamsorel::Status::kOk;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: provider_figures SAMPLES_DIR [ROUNDS]\n");
    return 2;
  }
  // Defaults to 200 rounds. Each round makes one provider thumbnail and one frame decode.
  const int rounds = argc > 2 ? _wtoi(argv[2]) : 200;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::printf("%-16s %7s %10s %6s %14s %14s %7s\n", "sample", "bytes", "read", "read%", "provider ms", "frame 1 ms",
              "ratio");
  WIN32_FIND_DATAW found;
  const std::wstring dir = argv[1];
  // The filter compares the last four characters case-sensitively, so only lowercase extensions
  // are kept, and a name of four characters or fewer is skipped.
  HANDLE search = FindFirstFileW((dir + L"\\*.*").c_str(), &found);
  std::vector<std::wstring> names;
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      const std::wstring ext = name.size() > 4 ? name.substr(name.size() - 4) : L"";
      if (ext == L".spr" || ext == L".s16" || ext == L".c16") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  for (const std::wstring& name : names) {
    const std::vector<uint8_t> bytes = ReadAll(dir + L"\\" + name);
    // This first, untimed run checks that both paths work on the sample and gives the byte count
    // that is printed.
    const long long read = ProviderThumbnail(bytes, name);
    std::vector<uint8_t> pixels;
    if (read < 0 || !FrameOneAlone(bytes, tamsorel::KindOfName(std::u16string(name.begin(), name.end())), &pixels)) {
      std::printf("%-16ls failed\n", name.c_str());
      continue;
    }
    // Interleaved, so both see the same machine.
    double provider = 0, alone = 0;
    // pixels is reused, so after the first round resize finds the right size already and allocates
    // nothing new.
    for (int i = 0; i < rounds; ++i) {
      double t = Now();
      ProviderThumbnail(bytes, name);
      provider += Now() - t;
      t = Now();
      FrameOneAlone(bytes, tamsorel::KindOfName(std::u16string(name.begin(), name.end())), &pixels);
      alone += Now() - t;
    }
    // A provider mean of 2.0 ms against a frame mean of 0.5 ms prints a ratio of 4.00.
    std::printf("%-16ls %7zu %10lld %5.0f%% %14.4f %14.4f %7.2f\n", name.c_str(), bytes.size(), read,
                100.0 * static_cast<double>(read) / static_cast<double>(bytes.size()), 1000 * provider / rounds,
                1000 * alone / rounds, provider / alone);
  }
  CoUninitialize();
  return 0;
}
