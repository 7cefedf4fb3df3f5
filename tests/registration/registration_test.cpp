// Self-registration of Tamsorel.dll against the Wine registry: the entries
// the two scripts write, their removal, regsvr32, the type library, and the
// shell path through the registry (thumbhost without --dll).
//
// Every test works on a copy of the DLL in a folder whose name holds an
// apostrophe, so the quoting of the module path is exercised throughout.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/win32_owner.h"
#include "registration_support.h"

namespace {

using tamsorel::ComRef;
using tamsorel::UniqueBstr;
using tamsorel::UniqueFind;
using tamsorel::UniqueKey;
using tamsorel::UniqueModule;
using tamsorel::test::RunProcess;
using tamsorel::test::Snapshot;

// The class id the registration tests check most; it appears as a key name under CLSID, as the
// data of each extension binding and as the name of a value under kApproved.
const wchar_t kClsid[] = L"{062AB647-EA2F-4A58-9156-7AC33789EBF8}";
const wchar_t kAppId[] = L"{C2E79123-B1D3-4352-BDA8-75FC0DFDF96F}";
const wchar_t kLibId[] = L"{54DB3818-1432-4203-AD7F-141DEC4698A3}";
const wchar_t kExtractImage[] = L"{BB2E617C-0920-11d1-9A0B-00C04FC2D6C1}";
// A key shared with other programs: registration adds one value named by kClsid, so tests read or
// delete that value and leave the key itself in place.
const wchar_t kApproved[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
const wchar_t kPropertiesClsid[] = L"{95133135-5DC9-4D6F-9069-6861C1142BDD}";
const wchar_t kPreviewClsid[] = L"{6E603337-6D05-4FCC-BAE0-ADCF8E18B5DF}";
const wchar_t kPreviewHandler[] = L"{8895b1c6-b41f-4c1c-a562-0d564250836f}";
const wchar_t kPropertyHandlers[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\PropertySystem\\PropertyHandlers";
const wchar_t kPreviewHandlers[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\PreviewHandlers";
const wchar_t kWicDecoderClsid[] = L"{229C1A6F-EED6-4DAE-9942-50F981AFBBEC}";
// The decoder's own instance entry under a category key; WicDecoderEntriesAddOnlyWhatIsMissing
// puts another program's instance beside it under the same parent to show that only this one is
// removed.
const wchar_t kWicDecoderInstance[] =
    L"CLSID\\{7ED96837-96F0-4812-B211-F13C24117ED3}\\Instance\\{229C1A6F-EED6-4DAE-9942-50F981AFBBEC}";
// The thumbnail provider's class and its extension binding.
const wchar_t kThumbnailProviderClsid[] = L"{FDCF6F2D-2E15-4F1B-B0EA-7110A07CD7A4}";
// A subkey name placed under each extension's ShellEx key; RemoveRegistration deletes it for .spr,
// .s16 and .c16.
const wchar_t kThumbnailProviderBinding[] = L"{E357FCCD-A995-4576-B01F-234630154E96}";
// An HKLM key whose values are named by extension; registration adds a value only where none
// exists.
const wchar_t kKindMap[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\KindMap";
// The same digits as kClsid, in the binary form that DllGetClassObject takes.
const CLSID kQuorrelClsid = {0x062AB647, 0xEA2F, 0x4A58, {0x91, 0x56, 0x7A, 0xC3, 0x37, 0x89, 0xEB, 0xF8}};
// kLibId in binary form, registered as version 1.0; QueryPathOfRegTypeLib, LoadRegTypeLib and
// UnRegisterTypeLib all take this with that version and kEnglishUs.
const GUID kLibGuid = {0x54DB3818, 0x1432, 0x4203, {0xAD, 0x7F, 0x14, 0x1D, 0xEC, 0x46, 0x98, 0xA3}};
// The type library's own locale, under which it is registered.
const LCID kEnglishUs = 0x0409;

using Function = HRESULT(STDAPICALLTYPE*)();
using GetClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

// Keeps the trailing separator so callers can append a file name directly, e.g. "C:\bin\test.exe"
// gives "C:\bin\"; with no separator, npos + 1 wraps to 0 and the result is empty.
std::wstring Directory(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/") + 1); }

// The folder of the running test executable; Tamsorel.dll and thumbhost.exe are looked up there.
std::wstring BinDirectory() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return Directory(path);
}

// Everything the registration can touch.
std::map<std::wstring, std::wstring> RegistrationState() {
  // Snapshot fills one flat map for every root listed, so comparing two of these maps catches any
  // entry added, changed or removed beneath them.
  std::map<std::wstring, std::wstring> state;
  for (const wchar_t* path : {L"AppID", L".c16", L".s16", L".spr", L"Tamsorel.Quorrel", L"Tamsorel.Quorrel.1"})
    Snapshot(HKEY_CLASSES_ROOT, path, &state);
  Snapshot(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kClsid, &state);
  Snapshot(HKEY_CLASSES_ROOT, std::wstring(L"TypeLib\\") + kLibId, &state);
  std::map<std::wstring, std::wstring> approved;
  Snapshot(HKEY_LOCAL_MACHINE, kApproved, &approved);
  // Approved entries get an "HKLM\" prefix so they cannot collide with HKEY_CLASSES_ROOT paths in
  // the same map; AfterUnregistration uses the same prefix.
  for (const auto& entry : approved) state[L"HKLM\\" + entry.first] = entry.second;
  return state;
}

// A null name reads the key's default value; the result is false when the value is missing, is not
// REG_SZ, or does not fit the 1024-character buffer, and on false *value is left as it was.
bool ReadString(HKEY root, const std::wstring& path, const wchar_t* name, std::wstring* value) {
  wchar_t data[1024];
  DWORD size = sizeof(data), type = 0;
  if (RegGetValueW(root, path.c_str(), name, RRF_RT_ANY, &type, data, &size) != ERROR_SUCCESS) return false;
  if (type != REG_SZ) return false;
  *value = data;
  return true;
}

// True only when the key opens for reading; UniqueKey closes it on return.
bool KeyExists(HKEY root, const std::wstring& path) {
  UniqueKey key;
  return RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.out()) == ERROR_SUCCESS;
}

// Removes whatever an earlier, interrupted run left behind.
void RemoveRegistration() {
  // Every RegDeleteTreeW result is ignored, so the cleanup works whether a tree exists or not, and
  // one missing key does not stop the rest.
  const std::wstring clsidKey = std::wstring(L"CLSID\\") + kClsid;
  for (const std::wstring& path :
       {std::wstring(L"AppID\\") + kAppId, std::wstring(L"AppID\\Tamsorel.DLL"), std::wstring(L"Tamsorel.Quorrel"),
        std::wstring(L"Tamsorel.Quorrel.1"), clsidKey, std::wstring(L"TypeLib\\") + kLibId,
        std::wstring(L".c16\\ShellEx\\") + kExtractImage, std::wstring(L".s16\\ShellEx\\") + kExtractImage,
        std::wstring(L".spr\\ShellEx\\") + kExtractImage})
    RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
  // Approved is shared, so only this class's value is deleted, not the key.
  UniqueKey approved;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApproved, 0, KEY_SET_VALUE, approved.out()) == ERROR_SUCCESS)
    RegDeleteValueW(approved.get(), kClsid);
  // What the property and preview handlers register beside the thumbnail
  // class: DllRegisterServer writes them too.
  for (const wchar_t* clsid : {kPropertiesClsid, kPreviewClsid, kWicDecoderClsid, kThumbnailProviderClsid})
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + clsid).c_str());
  // The thumbnail provider's binding under each extension's ShellEx key.
  for (const wchar_t* ext : {L".spr", L".s16", L".c16"})
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (std::wstring(ext) + L"\\ShellEx\\" + kThumbnailProviderBinding).c_str());
  // The same shared key, opened again to delete the thumbnail provider's value.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApproved, 0, KEY_SET_VALUE, approved.out()) == ERROR_SUCCESS)
    RegDeleteValueW(approved.get(), kThumbnailProviderClsid);
  RegDeleteTreeW(HKEY_CLASSES_ROOT, kWicDecoderInstance);
  // PerceivedType and KindMap values are deleted whoever set them; the WIC test plants its foreign
  // values after this cleanup and removes them itself at its end.
  for (const wchar_t* ext : {L".spr", L".s16", L".c16"}) {
    RegDeleteKeyValueW(HKEY_CLASSES_ROOT, ext, L"PerceivedType");
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kKindMap, ext);
  }
  // The preview binding and the property lists live under SystemFileAssociations; the lists are
  // values on a key that stays, so each is deleted by name.
  for (const wchar_t* ext : {L".spr", L".s16", L".c16"}) {
    const std::wstring association = std::wstring(L"SystemFileAssociations\\") + ext;
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (association + L"\\shellex\\" + kPreviewHandler).c_str());
    UniqueKey key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, association.c_str(), 0, KEY_SET_VALUE, key.out()) == ERROR_SUCCESS) {
      for (const wchar_t* list : {L"FullDetails", L"PreviewDetails", L"InfoTip"}) RegDeleteValueW(key.get(), list);
    }
    // RegDeleteKeyW removes only a key without subkeys, unlike the RegDeleteTreeW calls above.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(kPropertyHandlers) + L"\\" + ext).c_str());
  }
  UniqueKey previewHandlers;
  // Only this class's value is deleted from the shared PreviewHandlers key.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPreviewHandlers, 0, KEY_SET_VALUE, previewHandlers.out()) == ERROR_SUCCESS)
    RegDeleteValueW(previewHandlers.get(), kPreviewClsid);
}

// A file that cannot be opened yields an empty string, since the stream fails and the iterator
// range is empty; ExpectSameThumbnailBothWays relies on the size check to catch that.
std::string ReadFileBytes(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::wstring& path, const std::vector<unsigned char>& bytes) {
  // Binary mode keeps the bytes unchanged by newline translation.
  std::ofstream out(path.c_str(), std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Each test gets its own copy of the DLL in a fresh folder, loaded into this process, with no
// registration left over from an earlier run.
class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps runs apart; the apostrophe and the spaces test the quoting of every
    // path written to the registry or passed on a command line.
    folder_ = std::wstring(temp) + L"tamsorel it's here " + std::to_wstring(GetCurrentProcessId()) + L"\\";
    CreateDirectoryW(folder_.c_str(), nullptr);
    dll_ = folder_ + L"Tamsorel.dll";
    // FALSE lets the copy overwrite a file left by an earlier run in a folder of the same name.
    ASSERT_TRUE(CopyFileW((BinDirectory() + L"Tamsorel.dll").c_str(), dll_.c_str(), FALSE));
    // Cleanup runs before loading, so every test starts from a registry without this DLL's
    // entries.
    RemoveRegistration();
    *module_.out() = LoadLibraryW(dll_.c_str());
    ASSERT_NE(module_.get(), nullptr);
    // Both exports must be present; every test calls them through these pointers.
    register_ =
        reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module_.get(), "DllRegisterServer")));
    unregister_ =
        reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module_.get(), "DllUnregisterServer")));
    ASSERT_NE(register_, nullptr);
    ASSERT_NE(unregister_, nullptr);
  }

  void TearDown() override {
    RemoveRegistration();
    // FreeLibrary must come first: a loaded DLL's file cannot be deleted, and the folder can only
    // be removed once empty.
    module_.reset();  // freed before its file is deleted
    DeleteFileW(dll_.c_str());
    DeleteFileW((folder_ + L"Tamsorel.propdesc").c_str());  // written beside the DLL by registration
    RemoveDirectoryW(folder_.c_str());
  }

  std::wstring folder_, dll_;
  UniqueModule module_;
  Function register_ = nullptr, unregister_ = nullptr;
};

TEST_F(RegistrationTest, RegisterWritesEveryEntry) {
  ASSERT_EQ(register_(), S_OK);

  const std::wstring clsidKey = std::wstring(L"CLSID\\") + kClsid;
  struct Expected {
    HKEY root;
    std::wstring path;
    const wchar_t* name;
    std::wstring data;
  };
  // Each row gives root, key, value name (null for the default value) and the expected string;
  // InprocServer32's default must equal dll_ exactly, apostrophe included.
  const Expected expected[] = {
      {HKEY_CLASSES_ROOT, std::wstring(L"AppID\\") + kAppId, nullptr, L"Tamsorel"},
      {HKEY_CLASSES_ROOT, L"AppID\\Tamsorel.DLL", L"AppID", kAppId},
      {HKEY_CLASSES_ROOT, std::wstring(L".c16\\ShellEx\\") + kExtractImage, nullptr, kClsid},
      {HKEY_CLASSES_ROOT, std::wstring(L".s16\\ShellEx\\") + kExtractImage, nullptr, kClsid},
      {HKEY_CLASSES_ROOT, std::wstring(L".spr\\ShellEx\\") + kExtractImage, nullptr, kClsid},
      {HKEY_LOCAL_MACHINE, kApproved, kClsid, L"Pellandor"},
      {HKEY_CLASSES_ROOT, L"Tamsorel.Quorrel.1", nullptr, L"Quorrel Class"},
      {HKEY_CLASSES_ROOT, L"Tamsorel.Quorrel.1\\CLSID", nullptr, kClsid},
      {HKEY_CLASSES_ROOT, L"Tamsorel.Quorrel", nullptr, L"Quorrel Class"},
      {HKEY_CLASSES_ROOT, L"Tamsorel.Quorrel\\CLSID", nullptr, kClsid},
      {HKEY_CLASSES_ROOT, L"Tamsorel.Quorrel\\CurVer", nullptr, L"Tamsorel.Quorrel.1"},
      {HKEY_CLASSES_ROOT, clsidKey, nullptr, L"Quorrel Class"},
      {HKEY_CLASSES_ROOT, clsidKey, L"AppID", kAppId},
      {HKEY_CLASSES_ROOT, clsidKey + L"\\ProgID", nullptr, L"Tamsorel.Quorrel.1"},
      {HKEY_CLASSES_ROOT, clsidKey + L"\\VersionIndependentProgID", nullptr, L"Tamsorel.Quorrel"},
      {HKEY_CLASSES_ROOT, clsidKey + L"\\InprocServer32", nullptr, dll_},
      {HKEY_CLASSES_ROOT, clsidKey + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
      {HKEY_CLASSES_ROOT, clsidKey + L"\\TypeLib", nullptr, kLibId},
  };
  for (const Expected& e : expected) {
    std::wstring value;
    // A failed read leaves value empty, so the EXPECT_EQ below also fails; the message narrows the
    // path by taking each character's low byte.
    EXPECT_TRUE(ReadString(e.root, e.path, e.name, &value)) << std::string(e.path.begin(), e.path.end());
    EXPECT_EQ(value, e.data) << std::string(e.path.begin(), e.path.end());
  }
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, clsidKey + L"\\Programmable"));

  // The type library is registered with the module's own path.
  UniqueBstr registered;
  // The registered path is asked for version 1.0 under kEnglishUs and must be the copy's own path,
  // not the build folder's.
  ASSERT_EQ(QueryPathOfRegTypeLib(kLibGuid, 1, 0, kEnglishUs, registered.out()), S_OK);
  EXPECT_EQ(std::wstring(registered.get()), dll_);

  // No component categories are declared for the class.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, clsidKey + L"\\Implemented Categories"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, clsidKey + L"\\Required Categories"));
}

// The WIC decoder's class and category entry, and the extensions' perceived
// type and kind: added where missing, another program's left alone, and
// unregistration takes away exactly what registration added.
TEST_F(RegistrationTest, WicDecoderEntriesAddOnlyWhatIsMissing) {
  // The size counts the terminating null, as REG_SZ data needs.
  const auto setString = [](HKEY root, const std::wstring& path, const wchar_t* name, const wchar_t* value) {
    return RegSetKeyValueW(root, path.c_str(), name, REG_SZ, value,
                           static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  };
  const auto deleteValue = [](HKEY root, const std::wstring& path, const wchar_t* name) {
    RegDeleteKeyValueW(root, path.c_str(), name);
  };
  // Known start: none of these values exist before the foreign ones below are planted.
  for (const wchar_t* ext : {L".spr", L".s16", L".c16"}) {
    deleteValue(HKEY_CLASSES_ROOT, ext, L"PerceivedType");
    deleteValue(HKEY_LOCAL_MACHINE, kKindMap, ext);
  }
  // Another program's entries, among them another codec's decoder for .spr.
  const std::wstring foreign = L"CLSID\\{7ED96837-96F0-4812-B211-F13C24117ED3}\\Instance\\"
                               L"{0D9E1F2A-3B4C-4D5E-8F60-718293A4B5C6}";
  // Values set by another program before registration; the entries table below expects
  // registration to keep them.
  ASSERT_TRUE(setString(HKEY_CLASSES_ROOT, foreign, L"FriendlyName", L"Another sprite decoder"));
  ASSERT_TRUE(setString(HKEY_CLASSES_ROOT, L".s16", L"PerceivedType", L"text"));
  ASSERT_TRUE(setString(HKEY_LOCAL_MACHINE, kKindMap, L".c16", L"document"));

  ASSERT_EQ(register_(), S_OK);
  const std::wstring decoder = std::wstring(L"CLSID\\") + kWicDecoderClsid;
  std::wstring value;
  // The comparison ignores case, so a module path written with other letter case still passes.
  EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, decoder + L"\\InprocServer32", nullptr, &value) &&
              _wcsicmp(value.c_str(), dll_.c_str()) == 0)
      << "InprocServer32";
  EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, kWicDecoderInstance, L"CLSID", &value) && value == kWicDecoderClsid);
  EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, decoder, L"FileExtensions", &value) && value == L".spr,.s16,.c16");
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, decoder + L"\\Formats\\{6FDDC324-4E03-4BFE-B185-3D77768DC90F}"));
  // size comes back as the number of bytes stored, and the vector is built from that count, so the
  // length is checked as well as the content.
  BYTE mask[8] = {};
  DWORD size = sizeof(mask), type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, (decoder + L"\\Patterns\\0").c_str(), L"Mask", RRF_RT_ANY, &type, mask,
                         &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(std::vector<BYTE>(mask, mask + size), (std::vector<BYTE>{0xFC, 0xFF, 0xFF, 0xFF}));
  // One value as it must be after registration and after unregistration, with null meaning absent;
  // e.g. .s16's PerceivedType set to "text" beforehand stays "text" both times, while .spr gains
  // "image" and loses it again.
  struct Entry {
    HKEY root;
    std::wstring path;
    const wchar_t* name;
    const wchar_t* registered;  // null: none
    const wchar_t* unregistered;
  } const entries[] = {
      {HKEY_CLASSES_ROOT, L".spr", L"PerceivedType", L"image", nullptr},
      {HKEY_CLASSES_ROOT, L".s16", L"PerceivedType", L"text", L"text"},
      {HKEY_CLASSES_ROOT, L".c16", L"PerceivedType", L"image", nullptr},
      {HKEY_LOCAL_MACHINE, kKindMap, L".spr", L"picture", nullptr},
      {HKEY_LOCAL_MACHINE, kKindMap, L".c16", L"document", L"document"},
  };
  for (const Entry& e : entries) {
    const bool there = ReadString(e.root, e.path, e.name, &value);
    EXPECT_TRUE(there && value == e.registered) << "registered: " << std::string(e.name, e.name + wcslen(e.name));
  }
  // A second registration before unregistering: the unregistered column must still hold, so values
  // the first registration added are still removed afterwards.
  ASSERT_EQ(register_(), S_OK) << "registering again";
  ASSERT_EQ(unregister_(), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, decoder));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kWicDecoderInstance));
  for (const Entry& e : entries) {
    const bool there = ReadString(e.root, e.path, e.name, &value);
    EXPECT_EQ(there, e.unregistered != nullptr) << "unregistered: " << std::string(e.name, e.name + wcslen(e.name));
    if (there && e.unregistered) {
      EXPECT_EQ(value, e.unregistered);
    }
  }
  EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, foreign, L"FriendlyName", &value) && value == L"Another sprite decoder")
      << "another codec's entry is left as it was";
  // Removes the values this test planted, since RemoveRegistration in TearDown covers only this
  // DLL's own entries and the PerceivedType and KindMap values.
  deleteValue(HKEY_CLASSES_ROOT, L".s16", L"PerceivedType");
  deleteValue(HKEY_LOCAL_MACHINE, kKindMap, L".c16");
  RegDeleteTreeW(HKEY_CLASSES_ROOT, foreign.c_str());
}

TEST_F(RegistrationTest, RegisteringTwiceEqualsRegisteringOnce) {
  ASSERT_EQ(register_(), S_OK);
  // The whole snapshot, not selected entries, so any duplicate or extra entry from the second run
  // shows up.
  const auto once = RegistrationState();
  ASSERT_EQ(register_(), S_OK);
  EXPECT_EQ(RegistrationState(), once);
}

TEST_F(RegistrationTest, RegisterReplacesAnEarlierHandlerBinding) {
  // A stray subkey is planted under the binding; registration must replace the binding as a whole,
  // not only overwrite its default value.
  const std::wstring binding = std::wstring(L".spr\\ShellEx\\") + kExtractImage;
  {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (binding + L"\\Leftover").c_str(), 0, nullptr, 0, KEY_WRITE,
                              nullptr, key.out(), nullptr),
              ERROR_SUCCESS);
  }
  ASSERT_EQ(register_(), S_OK);
  std::wstring value;
  EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, binding, nullptr, &value));
  EXPECT_EQ(value, kClsid);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, binding + L"\\Leftover"));
}

// What a complete unregistration leaves of `before`: the NoRemove keys stay,
// created or not by the registration.
std::map<std::wstring, std::wstring> AfterUnregistration(std::map<std::wstring, std::wstring> before) {
  // Each kept key is set in the expected map with empty data, so the key must exist after
  // unregistration even if it was absent before registration.
  for (const wchar_t* kept : {L".c16", L".c16\\ShellEx", L".s16", L".s16\\ShellEx", L".spr", L".spr\\ShellEx", L"AppID"})
    before[kept] = L"";
  // The shared Approved key stays as well; only its value for the class goes.
  before[std::wstring(L"HKLM\\") + kApproved] = L"";
  return before;
}

// The entries that leave the shell pointing at the class: the extension
// bindings, the class key, the AppID entries and the Approved value.
void ExpectNoBindingOrClassLeft() {
  // Checks only the entries that bind the extensions to the class, for tests where unregistration
  // reports a failure and a full snapshot comparison would not hold.
  for (const wchar_t* ext : {L".c16", L".s16", L".spr"})
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::wstring(ext) + L"\\ShellEx\\" + kExtractImage));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kClsid));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Tamsorel.Quorrel"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::wstring(L"AppID\\") + kAppId));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"AppID\\Tamsorel.DLL"));
  std::wstring approved;
  EXPECT_FALSE(ReadString(HKEY_LOCAL_MACHINE, kApproved, kClsid, &approved));
}

TEST_F(RegistrationTest, UnregisterRemovesAllButTheKeptKeys) {
  // Taken after SetUp's cleanup, so it holds nothing of this DLL's registration.
  const auto before = RegistrationState();
  ASSERT_EQ(register_(), S_OK);
  ASSERT_EQ(unregister_(), S_OK);
  EXPECT_EQ(RegistrationState(), AfterUnregistration(before));

  UniqueBstr registered;
  // A failed lookup shows the type library was unregistered too.
  EXPECT_NE(QueryPathOfRegTypeLib(kLibGuid, 1, 0, kEnglishUs, registered.out()), S_OK);
}

// Unregistration runs every step even after one fails, and returns the
// first failure.
TEST_F(RegistrationTest, UnregisterGoesOnPastAForeignSubkey) {
  ASSERT_EQ(register_(), S_OK);
  const std::wstring server = std::wstring(L"CLSID\\") + kClsid + L"\\InprocServer32";
  {
    UniqueKey key;
    // A subkey the registration did not write, under a key the class script removes.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (server + L"\\Foreign").c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              key.out(), nullptr),
              ERROR_SUCCESS);
  }
  // The first failure is the result, even though later steps still ran.
  EXPECT_EQ(unregister_(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  // The class script stopped at the foreign key, which keeps its parents;
  // the type library and the AppID script were still unregistered.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Tamsorel.Quorrel.1"));
  // The foreign key stays, with the parents it needs.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, server + L"\\Foreign"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::wstring(L".spr\\ShellEx\\") + kExtractImage));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::wstring(L"AppID\\") + kAppId));
  UniqueBstr registered;
  EXPECT_NE(QueryPathOfRegTypeLib(kLibGuid, 1, 0, kEnglishUs, registered.out()), S_OK);
}

TEST_F(RegistrationTest, UnregisterFinishesWhenTheTypeLibraryIsNotRegistered) {
  const auto before = RegistrationState();
  ASSERT_EQ(register_(), S_OK);
  // The type library's registration is removed behind the library's back.
  ASSERT_EQ(UnRegisterTypeLib(kLibGuid, 1, 0, kEnglishUs, sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32), S_OK);
  // The type library step fails, yet the other steps still run, as the checks below show.
  const HRESULT hr = unregister_();
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  ExpectNoBindingOrClassLeft();
  EXPECT_EQ(RegistrationState(), AfterUnregistration(before));
}

// Registered in one folder, unregistered from another: the type library's
// registration names a file that is gone and cannot be undone, but nothing
// is left that binds the extensions to the class.
TEST_F(RegistrationTest, UnregisterFromAMovedDllRemovesTheBindings) {
  ASSERT_EQ(register_(), S_OK);
  // The module is freed so its file can be moved.
  module_.reset();
  const std::wstring movedFolder = folder_ + L"moved\\";
  const std::wstring moved = movedFolder + L"Tamsorel.dll";
  ASSERT_TRUE(CreateDirectoryW(movedFolder.c_str(), nullptr));
  // The destructor deletes the moved file and folder even when an ASSERT returns early; it refers
  // to strings declared before it, which outlive it.
  struct Cleanup {
    const std::wstring &file, &folder;
    ~Cleanup() {
      DeleteFileW(file.c_str());
      RemoveDirectoryW(folder.c_str());
    }
  } cleanup{moved, movedFolder};
  ASSERT_TRUE(MoveFileW(dll_.c_str(), moved.c_str()));
  *module_.out() = LoadLibraryW(moved.c_str());
  ASSERT_NE(module_.get(), nullptr);
  auto unregister =
      reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module_.get(), "DllUnregisterServer")));
  ASSERT_NE(unregister, nullptr);

  const HRESULT hr = unregister();
  // Wine answers TYPE_E_INVALIDSTATE for the type library whose file is gone;
  // whatever the code, it is the result and the other steps still ran.
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  ExpectNoBindingOrClassLeft();
  // Freed here because Cleanup's destructor runs at the end of this scope and cannot delete a
  // loaded DLL.
  module_.reset();
}

TEST_F(RegistrationTest, Regsvr32InstallsAndRemovesTheHandler) {
  // /s suppresses regsvr32's dialogs, leaving the exit code as the only result; the quotes keep
  // the spaced path as one argument.
  ASSERT_EQ(RunProcess(L"regsvr32.exe /s \"" + dll_ + L"\""), 0u);
  std::wstring value;
  EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kClsid + L"\\InprocServer32", nullptr, &value));
  EXPECT_EQ(value, dll_);
  ASSERT_EQ(RunProcess(L"regsvr32.exe /u /s \"" + dll_ + L"\""), 0u);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + kClsid));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::wstring(L".spr\\ShellEx\\") + kExtractImage));
}

// Automation answers from the registered type library only.
TEST_F(RegistrationTest, DispatchWorksOnlyOnceTheTypeLibraryIsRegistered) {
  // The class object comes straight from the export, so the object exists before anything is
  // registered.
  auto getClassObject = reinterpret_cast<GetClassObjectFunction>(
      reinterpret_cast<void*>(GetProcAddress(module_.get(), "DllGetClassObject")));
  ASSERT_NE(getClassObject, nullptr);
  ComRef<IClassFactory> factory;
  ASSERT_EQ(getClassObject(kQuorrelClsid, IID_IClassFactory, factory.out()), S_OK);
  ComRef<IDispatch> dispatch;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, dispatch.out()), S_OK);
  factory.reset();

  ComRef<ITypeLib> unregistered;
  // The failure code of the plain type library load; GetTypeInfo must return that same code and no
  // type info.
  const HRESULT notRegistered = LoadRegTypeLib(kLibGuid, 1, 0, kEnglishUs, unregistered.outTyped());
  ASSERT_TRUE(FAILED(notRegistered));
  ComRef<ITypeInfo> info;
  EXPECT_EQ(dispatch->GetTypeInfo(0, kEnglishUs, info.outTyped()), notRegistered);
  EXPECT_EQ(info.get(), nullptr);

  ASSERT_EQ(register_(), S_OK);
  // After registration the same object, created earlier, now answers with type info of kind
  // TKIND_DISPATCH.
  ASSERT_EQ(dispatch->GetTypeInfo(5, kEnglishUs, info.outTyped()), S_OK);
  ASSERT_NE(info.get(), nullptr);
  TYPEATTR* attributes = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
  EXPECT_EQ(attributes->typekind, TKIND_DISPATCH);
  info->ReleaseTypeAttr(attributes);
  info.reset();

  // The inherited members are found by name.
  OLECHAR name[] = L"GetTypeInfoCount";
  LPOLESTR names[] = {name};
  DISPID id = 0;
  // GetTypeInfoCount is declared on IDispatch, not on the class, so finding it shows the inherited
  // members are reachable by name.
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, kEnglishUs, &id), S_OK);
  EXPECT_NE(id, DISPID_UNKNOWN);
}

// The shell's way in: the binding under the extension names the class, and
// COM finds the server through InprocServer32.
class ThumbhostTest : public RegistrationTest {
 protected:
  // The outputs are deleted before the base TearDown, whose RemoveDirectoryW only removes an empty
  // folder.
  void TearDown() override {
    for (const wchar_t* name : {L"picture.s16", L"viaregistry.bmp", L"viadll.bmp"}) DeleteFileW((folder_ + name).c_str());
    RegistrationTest::TearDown();
  }
  // The quoted executable path with a trailing space, ready for arguments to be appended.
  std::wstring Thumbhost() { return L"\"" + BinDirectory() + L"thumbhost.exe\" "; }
  // thumbhost through the registry and through --dll; both must succeed and
  // write the same bytes.
  void ExpectSameThumbnailBothWays(const std::wstring& sprite) {
    const std::wstring viaRegistry = folder_ + L"viaregistry.bmp", viaDll = folder_ + L"viadll.bmp";
    const std::string name(sprite.begin(), sprite.end());
    // Without --dll, thumbhost finds the server through the registry; with --dll it loads the copy
    // directly, and the two outputs must match byte for byte.
    ASSERT_EQ(RunProcess(Thumbhost() + L"\"" + sprite + L"\" \"" + viaRegistry + L"\""), 0u) << name;
    ASSERT_EQ(RunProcess(Thumbhost() + L"--dll \"" + dll_ + L"\" \"" + sprite + L"\" \"" + viaDll + L"\""), 0u)
        << name;
    const std::string registryBytes = ReadFileBytes(viaRegistry);
    EXPECT_GT(registryBytes.size(), 54u) << name;
    EXPECT_EQ(registryBytes, ReadFileBytes(viaDll)) << name;
  }
};

TEST_F(ThumbhostTest, NeedsABindingForTheExtension) {
  const std::wstring sprite = folder_ + L"picture.s16", output = folder_ + L"viaregistry.bmp";
  // S16, 5-6-5, one frame of 2x2 pixels.
  WriteFileBytes(sprite, {0x01, 0, 0, 0, 1, 0, 14, 0, 0, 0, 2, 0, 2, 0, 4, 0, 0, 0,
                          0x1F, 0x00, 0xE0, 0x07, 0x00, 0xF8, 0xFF, 0xFF});
  // Before registration, thumbhost exits with 1 and writes no output file.
  EXPECT_EQ(RunProcess(Thumbhost() + L"\"" + sprite + L"\" \"" + output + L"\""), 1u);
  EXPECT_EQ(GetFileAttributesW(output.c_str()), INVALID_FILE_ATTRIBUTES);
  ASSERT_EQ(register_(), S_OK);
  ExpectSameThumbnailBothWays(sprite);
}

TEST_F(ThumbhostTest, RendersTheSamplesThroughTheRegistry) {
  ASSERT_EQ(register_(), S_OK);
  int rendered = 0;
  // A pattern with no matching sample is skipped, but at least three samples must render in all.
  for (const wchar_t* pattern : {L"*.spr", L"*.s16", L"*.c16"}) {
    WIN32_FIND_DATAW found;
    // UniqueFind closes the search handle when the loop over one pattern ends.
    const UniqueFind search(FindFirstFileW((std::wstring(TAMSOREL_SAMPLES_DIR) + pattern).c_str(), &found));
    if (!search.valid()) continue;
    do {
      ExpectSameThumbnailBothWays(std::wstring(TAMSOREL_SAMPLES_DIR) + found.cFileName);
      ++rendered;
    } while (FindNextFileW(search.get(), &found));
  }
  EXPECT_GE(rendered, 3);
}

}  // namespace
