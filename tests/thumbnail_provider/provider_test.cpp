// The thumbnail provider under Wine, as Explorer's thumbnail cache reaches
// it: Tamsorel.dll registered, the class found through the extension's
// IThumbnailProvider binding, created, initialised with a stream on a file
// (named) or a memory stream of its bytes (nameless) and asked
// GetThumbnail(cx).  Pixels and sizes against the core, the interface's
// contract, refusals with no bitmap left behind, hostile files, the
// registration's keys, out-of-process activation through the COM
// surrogate, and thumbhost --provider.
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <shobjidl.h>
#include <thumbcache.h>
#include <wincodec.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/win32_dib.h"
#include "common/win32_owner.h"
#include "provider_fixtures.h"
#include "registration_support.h"
#include "sprite_fixtures.h"
#include "test_stream.h"
#include "thumbnail_provider/thumbnail_provider.h"

namespace {

using testutil::MakeTestStream;
using testutil::TestStream;
using tamsorel::ComRef;
using tamsorel::UniqueBitmap;
using tamsorel::UniqueKey;
using tamsorel::UniqueModule;
using tamsorel::test::EncodeFrames;
using tamsorel::test::FrameSpec;
using tamsorel::test::PatternFrame;
using tamsorel::SpriteKind;

// Tests the thumbnail provider in Tamsorel.dll through COM, the way the shell reaches it. The
// suite loads the DLL beside the test program and registers it once. Each test then finds the
// class through an extension's registry binding (ProviderFor), creates it, and drives it with Ask:
// Initialize with a stream, QueryInterface for IThumbnailProvider, then GetThumbnail. Pixels are
// compared with pictures worked out from the encoded frames, and LeavesGdiObject checks that
// failed calls leave no GDI object. TearDownTestSuite unregisters and checks that the keys are
// gone. The constants below are the class ids and key names that the registration tests read back.
const wchar_t kClsidText[] = L"{FDCF6F2D-2E15-4F1B-B0EA-7110A07CD7A4}";
const wchar_t kProviderBinding[] = L"{E357FCCD-A995-4576-B01F-234630154E96}";
const wchar_t kExtractImageBinding[] = L"{BB2E617C-0920-11d1-9A0B-00C04FC2D6C1}";
const wchar_t kQuorrelClsid[] = L"{062AB647-EA2F-4A58-9156-7AC33789EBF8}";
const wchar_t kApproved[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
// An AppID of the test's own, naming the COM surrogate (dllhost.exe).
const wchar_t kSurrogateAppId[] = L"{5E7A3B51-0C2B-4B8E-9C1D-7F3A2E4B6D10}";

using DllFunction = HRESULT(STDAPICALLTYPE*)();

// Reads a REG_SZ value of up to 1024 wide characters; a null name reads the key's default value.
// Returns false and leaves value untouched when the key or value is missing, has another type, or
// does not fit.
bool ReadString(HKEY root, const std::wstring& path, const wchar_t* name, std::wstring* value) {
  wchar_t data[1024];
  DWORD size = sizeof(data);
  if (RegGetValueW(root, path.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) return false;
  *value = data;
  return true;
}

bool KeyExists(HKEY root, const std::wstring& path) {
  UniqueKey key;
  return RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.out()) == ERROR_SUCCESS;
}

// Copies each wide character into a char for trace and failure messages; only ASCII text comes
// through unchanged.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Whether `action` leaves a GDI object behind.  Where the system counts a
// process's GDI objects, by the count; under Wine, which reports 0, by
// deletion: a bitmap made and deleted just before leaves the first free
// slot of the handle table, which an object made inside `action` takes; if
// `action` deleted it again, the next bitmap made gets the same slot.
bool LeavesGdiObject(const std::function<void()>& action) {
  const DWORD before = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  if (before != 0) {
    action();
    return GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS) != before;
  }
  HBITMAP probe = CreateBitmap(1, 1, 1, 32, nullptr);
  // Only the low 16 bits are compared, as the slot index, so two handles that differ only in their
  // upper bits count as the same slot.
  const UINT_PTR slot = reinterpret_cast<UINT_PTR>(probe) & 0xFFFF;
  DeleteObject(probe);
  action();
  HBITMAP after = CreateBitmap(1, 1, 1, 32, nullptr);
  const UINT_PTR afterSlot = reinterpret_cast<UINT_PTR>(after) & 0xFFFF;
  DeleteObject(after);
  return afterSlot != slot;
}

// The bitmap's pixels as 32-bit rows, top row first, read through GDI.
std::vector<uint8_t> TopDownPixels(HBITMAP bitmap, uint32_t width, uint32_t height) {
  // If GetDIBits gives fewer rows than asked, the vector comes back empty, and no expected picture
  // equals it.
  std::vector<uint8_t> pixels(std::size_t{width} * height * 4);
  BITMAPINFO info = tamsorel::TopDown32BitInfo(width, height);
  const tamsorel::UniqueMemoryDc dc(CreateCompatibleDC(nullptr));
  if (GetDIBits(dc.get(), bitmap, 0, height, pixels.data(), &info, DIB_RGB_COLORS) != static_cast<int>(height))
    pixels.clear();
  return pixels;
}

class ThumbnailProvider : public ::testing::Test {
 public:
  // Runs once before all tests. COM stays initialised apartment-threaded on this thread, and the
  // DLL stays loaded until TearDownTestSuite, so the registered InprocServer32 path can be
  // compared with dll_.
  static void SetUpTestSuite() {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    dll_ = new std::wstring(fixtures::ProgramDir() + L"\\Tamsorel.dll");
    module_ = new UniqueModule(LoadLibraryW(dll_->c_str()));
    ASSERT_TRUE(module_->valid()) << "Tamsorel.dll beside the test program";
    const auto registerServer =
        reinterpret_cast<DllFunction>(reinterpret_cast<void*>(GetProcAddress(module_->get(), "DllRegisterServer")));
    ASSERT_NE(registerServer, nullptr);
    ASSERT_EQ(registerServer(), S_OK);
  }
  static void TearDownTestSuite() {
    // Skipped when the DLL never loaded, because GetProcAddress would have no module to look in.
    if (module_ && module_->valid()) {
      const auto unregisterServer = reinterpret_cast<DllFunction>(
          reinterpret_cast<void*>(GetProcAddress(module_->get(), "DllUnregisterServer")));
      EXPECT_EQ(unregisterServer(), S_OK);
      // The provider's keys are gone; the shell no longer finds it.
      for (const wchar_t* ext : {L".spr", L".s16", L".c16"})
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::wstring(ext) + L"\\ShellEx\\" + kProviderBinding));
      EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kClsidText));
      std::wstring approved;
      EXPECT_FALSE(ReadString(HKEY_LOCAL_MACHINE, kApproved, kClsidText, &approved));
    }
    delete module_;
    delete dll_;
    module_ = nullptr;
    dll_ = nullptr;
    // Pairs with the CoInitializeEx in SetUpTestSuite and comes after the tests' COM references
    // have gone out of scope.
    CoUninitialize();
  }

 protected:
  // The provider bound to `extension`, created as the thumbnail cache
  // creates it.
  static ComRef<IInitializeWithStream> ProviderFor(const wchar_t* extension) {
    // Returns an empty ComRef if the binding cannot be read or parsed, and callers assert valid().
    // The CLSID is taken from the registry rather than from kClsidText, so the binding itself is
    // exercised. Creation is in process only.
    ComRef<IInitializeWithStream> made;
    std::wstring text;
    EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, std::wstring(extension) + L"\\ShellEx\\" + kProviderBinding, nullptr,
                           &text));
    CLSID clsid = {};
    if (FAILED(CLSIDFromString(text.c_str(), &clsid))) return made;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IInitializeWithStream, made.out()), S_OK);
    return made;
  }

  struct Thumbnail {
    HRESULT hr = E_FAIL;
    UniqueBitmap bitmap;
    WTS_ALPHATYPE alpha = WTSAT_UNKNOWN;
  };
  // The steps run in the cache's order: Initialize, then QueryInterface, then GetThumbnail. The
  // first failure returns with hr set and with no bitmap taken.
  static Thumbnail Ask(IInitializeWithStream* init, IStream* stream, UINT cx) {
    Thumbnail out;
    out.hr = init->Initialize(stream, STGM_READ);
    if (FAILED(out.hr)) return out;
    ComRef<IThumbnailProvider> provider;
    out.hr = init->QueryInterface(tamsorel::kIidThumbnailProvider, provider.out());
    if (FAILED(out.hr)) return out;
    HBITMAP bitmap = reinterpret_cast<HBITMAP>(static_cast<UINT_PTR>(0x1234));  // must be cleared on failure
    out.hr = provider->GetThumbnail(cx, &bitmap, &out.alpha);
    *out.bitmap.out() = bitmap;
    return out;
  }

  static std::wstring* dll_;
  static UniqueModule* module_;
};
std::wstring* ThumbnailProvider::dll_ = nullptr;
UniqueModule* ThumbnailProvider::module_ = nullptr;

// Any kind other than kSpr or kS16 maps to .c16.
const wchar_t* ExtensionOf(SpriteKind kind) {
  return kind == SpriteKind::kSpr ? L".spr" : kind == SpriteKind::kS16 ? L".s16" : L".c16";
}

// Each extension must bind the provider's class under the provider key and kQuorrelClsid under the
// extract-image key, so the two handlers are registered side by side.
TEST_F(ThumbnailProvider, RegistrationBindsTheProviderBesideTheExtractImageHandler) {
  std::wstring value;
  for (const wchar_t* ext : {L".spr", L".s16", L".c16"}) {
    SCOPED_TRACE(Narrow(ext));
    ASSERT_TRUE(ReadString(HKEY_CLASSES_ROOT, std::wstring(ext) + L"\\ShellEx\\" + kProviderBinding, nullptr, &value));
    EXPECT_EQ(value, kClsidText);
    ASSERT_TRUE(
        ReadString(HKEY_CLASSES_ROOT, std::wstring(ext) + L"\\ShellEx\\" + kExtractImageBinding, nullptr, &value));
    EXPECT_EQ(value, kQuorrelClsid);
  }
  const std::wstring clsidKey = std::wstring(L"CLSID\\") + kClsidText;
  ASSERT_TRUE(ReadString(HKEY_CLASSES_ROOT, clsidKey + L"\\InprocServer32", nullptr, &value));
  // Compared ordinally and ignoring case, so a path that differs from dll_ only in letter case
  // still matches.
  EXPECT_EQ(CompareStringOrdinal(value.c_str(), -1, dll_->c_str(), -1, TRUE), CSTR_EQUAL) << Narrow(value);
  ASSERT_TRUE(ReadString(HKEY_CLASSES_ROOT, clsidKey + L"\\InprocServer32", L"ThreadingModel", &value));
  EXPECT_EQ(value, L"Apartment");
  // It runs in the shell's isolated process: no opting out.
  EXPECT_NE(RegGetValueW(HKEY_CLASSES_ROOT, clsidKey.c_str(), L"DisableProcessIsolation", RRF_RT_ANY, nullptr,
                         nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_TRUE(ReadString(HKEY_LOCAL_MACHINE, kApproved, kClsidText, &value));
}

TEST_F(ThumbnailProvider, FileAndMemoryStreamsGiveFrameOneFittedWithStraightAlpha) {
  fixtures::TempDir dir;
  // Sizes below, at and above frame 1's width of 60, so both the own-size path and the shrunk path
  // are taken.
  const uint32_t sizes[] = {16, 32, 96, 256, 1024};
  for (SpriteKind kind : {SpriteKind::kSpr, SpriteKind::kS16, SpriteKind::kC16}) {
    const bool indexed = kind == SpriteKind::kSpr;
    // Frame 1 is 60x24 and a larger 200x150 frame follows it, so a provider that drew any frame
    // but the first would give the wrong size.
    const FrameSpec first = PatternFrame(60, 24, 7, indexed);
    const std::vector<uint8_t> bytes =
        EncodeFrames(kind, 1, {first, PatternFrame(200, 150, 8, indexed)}).bytes;
    const std::wstring path = dir.Write(std::wstring(L"sprite") + ExtensionOf(kind), bytes);
    ASSERT_FALSE(path.empty());
    for (bool memory : {false, true}) {
      for (uint32_t cx : sizes) {
        SCOPED_TRACE(std::string(tamsorel::KindName(kind)) + (memory ? " memory stream" : " file stream") +
                     " cx " + std::to_string(cx));
        ComRef<IStream> stream;
        // The memory stream carries no file name, so the provider sees both named and nameless
        // input.
        if (memory)
          *stream.outTyped() = SHCreateMemStream(bytes.data(), static_cast<UINT>(bytes.size()));
        else
          ASSERT_EQ(SHCreateStreamOnFileEx(path.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, FILE_ATTRIBUTE_NORMAL,
                                           FALSE, nullptr, stream.outTyped()),
                    S_OK);
        ASSERT_TRUE(stream.valid());
        ComRef<IInitializeWithStream> init = ProviderFor(ExtensionOf(kind));
        ASSERT_TRUE(init.valid());
        Thumbnail made = Ask(init.get(), stream.get(), cx);
        ASSERT_EQ(made.hr, S_OK);
        EXPECT_EQ(made.alpha, WTSAT_ARGB);
        DIBSECTION section = {};
        ASSERT_EQ(GetObjectW(made.bitmap.get(), sizeof(section), &section), static_cast<int>(sizeof(section)));
        ASSERT_NE(section.dsBm.bmBits, nullptr);
        EXPECT_EQ(section.dsBmih.biBitCount, 32);
        const auto width = static_cast<uint32_t>(section.dsBm.bmWidth);
        const auto height = static_cast<uint32_t>(section.dsBm.bmHeight);
        ASSERT_EQ(section.dsBm.bmWidthBytes, static_cast<LONG>(width * 4));
        // The rows as GDI gives them top-down, and the section's own memory,
        // which must hold them in the same order: a top-down section.
        const std::vector<uint8_t> got = TopDownPixels(made.bitmap.get(), width, height);
        const auto* bits = static_cast<const uint8_t*>(section.dsBm.bmBits);
        EXPECT_EQ(got, std::vector<uint8_t>(bits, bits + got.size())) << "a top-down section";
        // At or above the width, the frame comes back at its own size. Below it, width becomes cx
        // and height is rounded: at cx 32, (24*32+30)/60 = 798/60 = 13, and at cx 16, 414/60 = 6.
        if (cx >= 60) {
          EXPECT_EQ(width, 60u);
          EXPECT_EQ(height, 24u);
          EXPECT_EQ(got, tamsorel::test::OwnSizeBgra(kind, first));
        } else {
          EXPECT_EQ(width, cx);
          EXPECT_EQ(height, (24 * cx + 30) / 60);
          // The expected shrunk pixels come from the scaler run on the same bytes at the same
          // size, so both the pixels and the size must match it.
          EXPECT_EQ(got, tamsorel::test::ScaledBgra(bytes, indexed ? tamsorel::NameSays::kSpr
                                                                    : tamsorel::NameSays::kSprite16,
                                                    tamsorel::Extent{width, height}));
        }
        // The caller owns the one bitmap handed out.
        EXPECT_TRUE(DeleteObject(made.bitmap.release()));
      }
    }
  }
}

TEST_F(ThumbnailProvider, KeepsOneStreamAndFollowsTheInterfacesContract) {
  // A single-frame 4x4 s16 sprite serves for every contract check.
  const std::vector<uint8_t> bytes = EncodeFrames(SpriteKind::kS16, 1, {PatternFrame(4, 4, 1, false)}).bytes;
  ComRef<IInitializeWithStream> init = ProviderFor(L".s16");
  ASSERT_TRUE(init.valid());
  ComRef<IThumbnailProvider> provider;
  ASSERT_EQ(init->QueryInterface(tamsorel::kIidThumbnailProvider, provider.out()), S_OK);
  HBITMAP bitmap = nullptr;
  WTS_ALPHATYPE alpha = WTSAT_RGB;
  EXPECT_EQ(provider->GetThumbnail(32, &bitmap, &alpha), E_UNEXPECTED) << "before Initialize";
  EXPECT_EQ(bitmap, nullptr);
  EXPECT_EQ(init->Initialize(nullptr, STGM_READ), E_POINTER);
  TestStream* raw = nullptr;
  ComRef<IStream> stream = MakeTestStream(bytes, L"a.s16", UINT64_MAX, &raw);
  // A read-write mode is refused without using up the one Initialize, so the read-only call that
  // follows still succeeds. A second successful Initialize is then refused.
  EXPECT_EQ(init->Initialize(stream.get(), STGM_READWRITE), STG_E_ACCESSDENIED);
  ASSERT_EQ(init->Initialize(stream.get(), STGM_READ), S_OK);
  EXPECT_EQ(raw->bytesRead, 0u) << "nothing is read before GetThumbnail";
  EXPECT_EQ(init->Initialize(stream.get(), STGM_READ), HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED));
  EXPECT_EQ(provider->GetThumbnail(32, nullptr, &alpha), E_POINTER);
  EXPECT_EQ(provider->GetThumbnail(32, &bitmap, nullptr), E_POINTER);
  EXPECT_EQ(provider->GetThumbnail(0, &bitmap, &alpha), E_INVALIDARG);
  EXPECT_EQ(bitmap, nullptr);
  // Asked twice, it reads the stream again and gives a new bitmap.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(provider->GetThumbnail(32, &bitmap, &alpha), S_OK);
    EXPECT_EQ(alpha, WTSAT_ARGB);
    EXPECT_TRUE(DeleteObject(bitmap));
  }
  // Each GetThumbnail reads the whole stream again, so for an N-byte sprite the tally is 2N.
  EXPECT_EQ(raw->bytesRead, 2 * bytes.size());
}

TEST_F(ThumbnailProvider, LeakProbeSeesABitmapLeftBehind) {
  HBITMAP kept = nullptr;
  // Checks the probe both ways: a bitmap that is kept must be seen, and one made and deleted must
  // not.
  EXPECT_TRUE(LeavesGdiObject([&] { kept = CreateBitmap(2, 2, 1, 32, nullptr); }));
  DeleteObject(kept);
  EXPECT_FALSE(LeavesGdiObject([&] { DeleteObject(CreateBitmap(2, 2, 1, 32, nullptr)); }));
}

TEST_F(ThumbnailProvider, RefusalsGiveAnErrorAndNoBitmap) {
  // damaged has the 32-bit value at frame 1's table entry overwritten with 1<<30.
  const FrameSpec small{6, 5, std::vector<uint16_t>(30, 0x7BEF)};
  tamsorel::test::EncodedSprite damaged = EncodeFrames(SpriteKind::kC16, 1, {small, small});
  tamsorel::test::frame_encoder_detail::Patch32(damaged.bytes, damaged.entryAt[0], 1u << 30);
  const std::string text = "Dear reader, this is a letter and no sprite.\r\n";
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                    0,    0,   0,   16,  0,    0,    0,    16,   8, 6, 0, 0,  0,   0x1F, 0x15, 0xC4};
  const tamsorel::test::EncodedSprite big = EncodeFrames(SpriteKind::kS16, 1, {PatternFrame(120, 80, 3, false)});
  const std::vector<uint8_t> shared = tamsorel::test::SharedFrameS16(65535, FrameSpec{2, 2, {1, 2, 3, 4}});
  tamsorel::test::EncodedSprite huge = EncodeFrames(SpriteKind::kS16, 1, {FrameSpec{2, 2, {1, 2, 3, 4}}});
  // The four bytes at entryAt[0]+4 become 0xFF, which the case table names 65535 x 65535 claimed.
  for (int i = 0; i < 4; ++i) huge.bytes[huge.entryAt[0] + 4 + i] = 0xFF;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const wchar_t* streamName;
    uint64_t failAt;
    UINT cx;
    HRESULT expected;
  } const cases[] = {
      {"damaged frame 1", damaged.bytes, L"d.c16", UINT64_MAX, 96, HRESULT_FROM_WIN32(ERROR_BAD_FORMAT)},
      {"text named .s16", std::vector<uint8_t>(text.begin(), text.end()), L"t.s16", UINT64_MAX, 96, S_FALSE},
      {"PNG named .s16", png, L"p.s16", UINT64_MAX, 96, S_FALSE},
      {"empty stream", {}, L"e.spr", UINT64_MAX, 96, HRESULT_FROM_WIN32(ERROR_BAD_FORMAT)},
      {"empty nameless stream", {}, L"", UINT64_MAX, 96, HRESULT_FROM_WIN32(ERROR_BAD_FORMAT)},
      {"fails in the header", big.bytes, L"f.s16", 4, 96, STG_E_READFAULT},
      {"fails in frame 1, own size", big.bytes, L"f.s16", big.dataAt[0] + 100, 256, STG_E_READFAULT},
      {"fails in frame 1, shrunk", big.bytes, L"f.s16", big.dataAt[0] + 100, 16, STG_E_READFAULT},
      {"65535 x 65535 claimed", huge.bytes, L"h.s16", UINT64_MAX, 256, WINCODEC_ERR_IMAGESIZEOUTOFRANGE},
      {"65535 entries sharing one frame", shared, L"s.s16", UINT64_MAX, 256, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh provider, because one object accepts only one Initialize.
    ComRef<IInitializeWithStream> init = ProviderFor(L".s16");
    ASSERT_TRUE(init.valid());
    ComRef<IStream> stream = MakeTestStream(c.bytes, c.streamName, c.failAt);
    Thumbnail made;
    // The bitmap is reset inside the probed action, so a successful call's bitmap is gone before
    // the count. Only an object the provider leaves behind remains.
    const bool leaves = LeavesGdiObject([&] {
      made = Ask(init.get(), stream.get(), c.cx);
      made.bitmap.reset();
    });
    EXPECT_FALSE(leaves) << "a GDI object is left behind";
    if (c.expected == S_OK) {
      EXPECT_EQ(made.hr, S_OK);
    } else if (c.expected == S_FALSE) {  // any failure: no sprite
      EXPECT_TRUE(FAILED(made.hr)) << std::hex << made.hr;
    } else {
      EXPECT_EQ(made.hr, c.expected) << std::hex << made.hr;
    }
    // On failure alpha must still read WTSAT_UNKNOWN, its starting value in Thumbnail.
    if (FAILED(made.hr)) {
      EXPECT_FALSE(made.bitmap.valid()) << "no bitmap on failure";
      EXPECT_EQ(made.alpha, WTSAT_UNKNOWN);
    }
  }
}

// The thumbnail cache creates stream-initialised providers in a surrogate
// process (CLSCTX_LOCAL_SERVER through dllhost.exe).  The class is given an
// AppID of the test's own naming the COM surrogate, for the time of the
// test, and created out of process.  Wine 8 starts dllhost.exe for it but
// never completes the activation: the 64-bit call fails with
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) and leaves the surrogate
// running, the 32-bit one does not return.  So it runs only when asked
// (TAMSOREL_TRY_SURROGATE=1), on a system that can do it.
TEST_F(ThumbnailProvider, OutOfProcessThroughTheSurrogate) {
  if (GetEnvironmentVariableW(L"TAMSOREL_TRY_SURROGATE", nullptr, 0) == 0)
    GTEST_SKIP() << "out-of-process activation not attempted (TAMSOREL_TRY_SURROGATE is not set)";
  const std::wstring clsidKey = std::wstring(L"CLSID\\") + kClsidText;
  const std::wstring appIdKey = std::wstring(L"AppID\\") + kSurrogateAppId;
  {
    UniqueKey app, cls;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, appIdKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, app.out(),
                              nullptr),
              ERROR_SUCCESS);
    // An empty DllSurrogate value selects the system's default surrogate. The size of 2 bytes
    // holds the one terminating wide character.
    ASSERT_EQ(RegSetValueExW(app.get(), L"DllSurrogate", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""), 2),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, clsidKey.c_str(), 0, KEY_SET_VALUE, cls.out()), ERROR_SUCCESS);
    // The AppID value on the class links it to the surrogate AppID created above.
    ASSERT_EQ(RegSetValueExW(cls.get(), L"AppID", 0, REG_SZ, reinterpret_cast<const BYTE*>(kSurrogateAppId),
                             static_cast<DWORD>((wcslen(kSurrogateAppId) + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  CLSID clsid = {};
  ASSERT_EQ(CLSIDFromString(kClsidText, &clsid), S_OK);
  ComRef<IInitializeWithStream> init;
  const HRESULT created = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IInitializeWithStream, init.out());
  std::string outcome = "CoCreateInstance(CLSCTX_LOCAL_SERVER)=" + std::to_string(static_cast<long>(created));
  HRESULT asked = E_FAIL;
  Thumbnail made;
  if (SUCCEEDED(created)) {
    const std::vector<uint8_t> bytes = EncodeFrames(SpriteKind::kS16, 1, {PatternFrame(8, 8, 1, false)}).bytes;
    ComRef<IStream> stream;
    *stream.outTyped() = SHCreateMemStream(bytes.data(), static_cast<UINT>(bytes.size()));
    made = Ask(init.get(), stream.get(), 32);
    asked = made.hr;
    outcome += " Initialize+GetThumbnail=" + std::to_string(static_cast<long>(asked));
  }
  // The proxy is released and both registry changes are undone before any skip or expectation, so
  // the class is not left pointing at the surrogate.
  init.reset();
  RegDeleteKeyValueW(HKEY_CLASSES_ROOT, clsidKey.c_str(), L"AppID");
  RegDeleteTreeW(HKEY_CLASSES_ROOT, appIdKey.c_str());
  // Either failure skips rather than fails, and the HRESULTs appear in the message.
  if (FAILED(created) || FAILED(asked)) GTEST_SKIP() << "no out-of-process provider under this system: " << outcome;
  EXPECT_EQ(made.alpha, WTSAT_ARGB);
  BITMAP info = {};
  ASSERT_EQ(GetObjectW(made.bitmap.get(), sizeof(info), &info), static_cast<int>(sizeof(info)));
  // The 8x8 frame is smaller than cx 32, so it comes back at its own width.
  EXPECT_EQ(info.bmWidth, 8);
}

// thumbhost --provider writes the bitmap as an RGBA PNG, from a file stream
// and a memory stream alike, and fails with one line for a damaged file.
TEST_F(ThumbnailProvider, ThumbhostAsksAsTheThumbnailCacheDoes) {
  fixtures::TempDir dir;
  // A 300x100 frame asked at size 96 shrinks to 96 wide and (100*96+150)/300 = 32 high, the size
  // the PNG header must show.
  const std::vector<uint8_t> bytes = EncodeFrames(SpriteKind::kC16, 1, {PatternFrame(300, 100, 2, false)}).bytes;
  const std::wstring sprite = dir.Write(L"wide.c16", bytes);
  const std::wstring host = fixtures::ProgramDir() + L"\\thumbhost.exe";
  // Runs once with a file stream, once with --memory and once with --checkerboard. The output is
  // deleted first so that a stale PNG cannot pass.
  for (const wchar_t* extra : {L"", L" --memory", L" --checkerboard"}) {
    SCOPED_TRACE(Narrow(extra));
    const std::wstring out = dir.File(L"out.png");
    DeleteFileW(out.c_str());
    const DWORD code = tamsorel::test::RunProcess(L"\"" + host + L"\" --provider --size 96" + extra + L" \"" +
                                                  sprite + L"\" \"" + out + L"\"");
    EXPECT_EQ(code, 0u);
    fixtures::Bytes png;
    ASSERT_TRUE(fixtures::ReadFileBytes(out, &png));
    ASSERT_GT(png.size(), 33u);
    // IHDR: 96 x 32, 8-bit RGBA.
    EXPECT_EQ(png[16] * 0x1000000 + png[17] * 0x10000 + png[18] * 0x100 + png[19], 96);
    EXPECT_EQ(png[20] * 0x1000000 + png[21] * 0x10000 + png[22] * 0x100 + png[23], 32);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);
  }
  fixtures::Bytes damaged(bytes.begin(), bytes.end());
  damaged[8] = damaged[9] = 0x7F;  // frame 1's offset far past the end
  const std::wstring broken = dir.Write(L"broken.c16", damaged);
  const std::wstring out = dir.File(L"broken.png");
  // A failing host must exit with 1 and write no output file.
  EXPECT_EQ(tamsorel::test::RunProcess(L"\"" + host + L"\" --provider \"" + broken + L"\" \"" + out + L"\""), 1u);
  EXPECT_FALSE(fixtures::FileExists(out));
}

}  // namespace
