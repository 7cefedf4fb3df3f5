// The WIC decoder's registration steps (src/wic/wic_registration.h) on the
// in-memory registry, with the decoder's own script (resources/registry/
// wic.rgs, carried byte for byte): the extensions' PerceivedType and
// Explorer's KindMap added only where missing and recorded under the class
// key, another program's values left alone, records kept across
// registrations, and every failure after the script leaving the registry
// exactly as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "regscript/memory_registry.h"
#include "test_support.h"
#include "wic/wic_registration.h"

namespace tamsorel::test {
namespace {

#include "wic_script.inc"

const char16_t kModuleA[] = u"C:\\Program Files\\Tamsorel\\Tamsorel.dll";
const char16_t kModuleB[] = u"D:\\Tools\\Tamsorel\\Tamsorel.dll";
const char16_t kKindMap[] = u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\KindMap";
const char16_t kCategory[] = u"HKCR\\CLSID\\{7ED96837-96F0-4812-B211-F13C24117ED3}\\Instance";
const std::u16string kClassKey = u"HKCR\\CLSID\\{229C1A6F-EED6-4DAE-9942-50F981AFBBEC}";

// Every record registration can write, in its order.
const char16_t* const kAllRecords[] = {
    u"HKCR\\.spr\\PerceivedType", u"HKLM\\KindMap\\.spr", u"HKCR\\.s16\\PerceivedType",
    u"HKLM\\KindMap\\.s16",       u"HKCR\\.c16\\PerceivedType", u"HKLM\\KindMap\\.c16",
};

std::u16string Path(const char16_t* root, const char16_t* ext) { return std::u16string(root) + u"\\" + ext; }

// The decoder's script run through the interpreter against the same
// registry, as REGISTRY 104 is in the DLL; `afterRegister` runs once a
// register run has succeeded (to make a later step fail).
class TextScript final : public WicRegistryScript {
 public:
  TextScript(MemoryRegistry& registry, const char16_t* module) : registry_(registry), module_(module) {}

  HRESULT Run(bool registerMode) override {
    ++runs[registerMode ? 1 : 0];
    const std::string text(reinterpret_cast<const char*>(kWicScript), sizeof kWicScript);
    const HRESULT hr = RunText(registry_, text, registerMode,
                               {{u"VERSION", u"1.2.3"},
                                {u"APPID", kAppId},
                                {u"Module", module_},
                                {u"Module_Raw", module_}});
    if (SUCCEEDED(hr) && registerMode && afterRegister) afterRegister();
    return hr;
  }

  std::function<void()> afterRegister;
  int runs[2] = {};  // unregister, register

 private:
  MemoryRegistry& registry_;
  const char16_t* module_;
};

class WicRegistrationTest : public ::testing::Test {
 protected:
  // A machine as registration finds it: WIC's decoder category, the
  // extensions' keys (the bindings script, run before, makes them) and
  // Explorer's kinds of other types.
  void SetUp() override {
    ASSERT_TRUE(registry_.AddKey(kCategory));
    for (const char16_t* ext : {u".spr", u".s16", u".c16"}) ASSERT_TRUE(registry_.AddKey(Path(u"HKCR", ext).c_str()));
    ASSERT_TRUE(registry_.PutString(kKindMap, u".jpg", u"picture"));
    ASSERT_TRUE(registry_.PutString(u"HKCR\\.jpg", u"PerceivedType", u"image"));
    base_ = registry_.Dump();
  }

  HRESULT Register(const char16_t* module = kModuleA) {
    TextScript script(registry_, module);
    return RegisterWicDecoder(registry_, script);
  }
  HRESULT Unregister(const char16_t* module = kModuleA) {
    TextScript script(registry_, module);
    return UnregisterWicDecoder(registry_, script);
  }

  // The string value, or "(none)" / "(type N)".
  std::u16string String(const std::u16string& key, const char16_t* name) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (!registry_.ReadValue(key.c_str(), name, &type, &data)) return u"(none)";
    if (type != kRegSz) return u"(type " + U(std::to_string(type)) + u")";
    std::u16string text(data.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    return text.substr(0, text.find(u'\0'));
  }
  std::u16string PerceivedType(const char16_t* ext) { return String(Path(u"HKCR", ext), u"PerceivedType"); }
  std::u16string Kind(const char16_t* ext) { return String(kKindMap, ext); }

  // The bytes of the class key's Tamsorel.Added, or "(none)".
  std::vector<uint8_t> AddedBytes() {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (!registry_.ReadValue(kClassKey.c_str(), u"Tamsorel.Added", &type, &data)) return {};
    EXPECT_EQ(type, kRegMultiSz);
    return data;
  }
  // A multi-string's bytes for `records`, as registration writes them.
  static std::vector<uint8_t> ListBytes(const std::vector<const char16_t*>& records) {
    std::u16string list;
    for (const char16_t* record : records) (list += record) += u'\0';
    list += u'\0';
    std::vector<uint8_t> bytes;
    for (char16_t c : list) {
      bytes.push_back(static_cast<uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    return bytes;
  }

  MemoryRegistry registry_;
  std::string base_;  // the machine before any registration
};

TEST_F(WicRegistrationTest, FreshRegistrationAddsAndRecordsEveryEntry) {
  ASSERT_EQ(Register(), S_OK);
  for (const char16_t* ext : {u".spr", u".s16", u".c16"}) {
    EXPECT_EQ(PerceivedType(ext), u"image");
    EXPECT_EQ(Kind(ext), u"picture");
  }
  EXPECT_EQ(AddedBytes(), ListBytes({std::begin(kAllRecords), std::end(kAllRecords)}));
  // The script's entries beside the records.
  EXPECT_EQ(String(kClassKey + u"\\InprocServer32", nullptr), kModuleA);
  EXPECT_EQ(String(kClassKey, u"Version"), u"1.2.3");
  EXPECT_TRUE(registry_.KeyExists((std::u16string(kCategory) + u"\\{229C1A6F-EED6-4DAE-9942-50F981AFBBEC}").c_str()));
  EXPECT_EQ(registry_.OpenHandleCount(), 0u);

  ASSERT_EQ(Unregister(), S_OK);
  EXPECT_EQ(registry_.Dump(), base_) << "unregistration takes away exactly what registration added";
  EXPECT_EQ(registry_.OpenHandleCount(), 0u);
}

TEST_F(WicRegistrationTest, AnotherProgramsValuesAreLeftAlone) {
  ASSERT_TRUE(registry_.PutString(u"HKCR\\.s16", u"PerceivedType", u"text"));
  ASSERT_TRUE(registry_.PutString(kKindMap, u".c16", u"document"));
  // Another program's value of another type counts as there too.
  ASSERT_TRUE(registry_.PutValue(kKindMap, u".s16", kRegDword, {1, 0, 0, 0}));
  const std::string before = registry_.Dump();

  ASSERT_EQ(Register(), S_OK);
  EXPECT_EQ(PerceivedType(u".spr"), u"image");
  EXPECT_EQ(PerceivedType(u".s16"), u"text");
  EXPECT_EQ(PerceivedType(u".c16"), u"image");
  EXPECT_EQ(Kind(u".spr"), u"picture");
  EXPECT_EQ(Kind(u".s16"), u"(type 4)");
  EXPECT_EQ(Kind(u".c16"), u"document");
  EXPECT_EQ(AddedBytes(), ListBytes({u"HKCR\\.spr\\PerceivedType", u"HKLM\\KindMap\\.spr", u"HKCR\\.c16\\PerceivedType"}));

  ASSERT_EQ(Unregister(), S_OK);
  EXPECT_EQ(registry_.Dump(), before);
}

// Unregistration removes a recorded value only while it holds what
// registration put there.
TEST_F(WicRegistrationTest, ARecordedValueChangedSinceIsLeftAlone) {
  ASSERT_EQ(Register(), S_OK);
  ASSERT_TRUE(registry_.PutString(u"HKCR\\.spr", u"PerceivedType", u"text"));
  ASSERT_TRUE(registry_.PutValue(kKindMap, u".c16", 2 /* REG_EXPAND_SZ */, {'i', 0, 'm', 0, 'a', 0, 'g', 0, 'e', 0, 0, 0}));
  ASSERT_EQ(Unregister(), S_OK);
  EXPECT_EQ(PerceivedType(u".spr"), u"text");
  EXPECT_EQ(PerceivedType(u".s16"), u"(none)");
  EXPECT_EQ(Kind(u".c16"), u"(type 2)");
  EXPECT_FALSE(registry_.KeyExists(kClassKey.c_str()));
}

TEST_F(WicRegistrationTest, RegisteringAgainKeepsTheRecords) {
  ASSERT_TRUE(registry_.PutString(u"HKCR\\.s16", u"PerceivedType", u"text"));
  ASSERT_EQ(Register(), S_OK);
  const std::string once = registry_.Dump();
  ASSERT_EQ(Register(), S_OK);
  EXPECT_EQ(registry_.Dump(), once) << "registering twice equals registering once";

  // From another folder (an update): the class follows the module, the
  // records stay those of the first registration.
  ASSERT_EQ(Register(kModuleB), S_OK);
  EXPECT_EQ(String(kClassKey + u"\\InprocServer32", nullptr), kModuleB);
  EXPECT_EQ(AddedBytes(), ListBytes({u"HKCR\\.spr\\PerceivedType", u"HKLM\\KindMap\\.spr", u"HKLM\\KindMap\\.s16",
                                     u"HKCR\\.c16\\PerceivedType", u"HKLM\\KindMap\\.c16"}));

  // A value that went away in between (its other program's uninstall) is
  // added and recorded after the earlier records.
  {
    RegKey key = 0;
    ASSERT_EQ(registry_.OpenKey(PredefinedKey(0x80000000), u".s16", kKeyReadWrite, &key), kErrorSuccess);
    ASSERT_EQ(registry_.DeleteValue(key, u"PerceivedType"), kErrorSuccess);
    registry_.CloseKey(key);
  }
  ASSERT_EQ(Register(kModuleB), S_OK);
  EXPECT_EQ(PerceivedType(u".s16"), u"image");
  EXPECT_EQ(AddedBytes(), ListBytes({u"HKCR\\.spr\\PerceivedType", u"HKLM\\KindMap\\.spr", u"HKLM\\KindMap\\.s16",
                                     u"HKCR\\.c16\\PerceivedType", u"HKLM\\KindMap\\.c16",
                                     u"HKCR\\.s16\\PerceivedType"}));

  ASSERT_EQ(Unregister(kModuleB), S_OK);
  for (const char16_t* ext : {u".spr", u".s16", u".c16"}) {
    EXPECT_EQ(PerceivedType(ext), u"(none)");
    EXPECT_EQ(Kind(ext), u"(none)");
  }
  EXPECT_FALSE(registry_.KeyExists(kClassKey.c_str()));
}

// A script that fails undoes itself: nothing of the run is left, the
// earlier registration is whole.
TEST_F(WicRegistrationTest, AFailingScriptLeavesTheEarlierRegistration) {
  ASSERT_EQ(Register(), S_OK);
  const std::string earlier = registry_.Dump();
  registry_.FailCall(MemoryRegistry::Op::SetValue, 5);
  EXPECT_EQ(Register(kModuleB), HResultFromWin32(kErrorAccessDenied));
  registry_.ClearFailures();
  EXPECT_EQ(registry_.Dump(), earlier);
}

// What the failure tests inject: the nth call of `op` once the script has
// run.
struct Injected {
  MemoryRegistry::Op op;
  const char* name;
};
const Injected kInjected[] = {
    {MemoryRegistry::Op::Open, "Open"},
    {MemoryRegistry::Op::Create, "Create"},
    {MemoryRegistry::Op::SetValue, "SetValue"},
    {MemoryRegistry::Op::QueryValue, "QueryValue"},
};

// Registers with `module` again and again, failing the nth call of
// `injected` after the script ran, n = 1, 2, ... until a run succeeds:
// every failed run answers access denied, leaves no key open and leaves the
// registry's dump at `expected`.  The failed runs, counted.
int FailEachCallAfterTheScript(MemoryRegistry& registry, const char16_t* module, const Injected& injected,
                               const std::string& expected) {
  int failures = 0;
  for (int nth = 1; nth < 100; ++nth) {
    SCOPED_TRACE(std::string(injected.name) + " " + std::to_string(nth));
    TextScript script(registry, module);
    script.afterRegister = [&] { registry.FailCall(injected.op, nth); };
    const HRESULT hr = RegisterWicDecoder(registry, script);
    registry.ClearFailures();
    EXPECT_EQ(registry.OpenHandleCount(), 0u);
    if (SUCCEEDED(hr)) return failures;
    ++failures;
    EXPECT_EQ(hr, HResultFromWin32(kErrorAccessDenied));
    EXPECT_EQ(registry.Dump(), expected);
    if (registry.Dump() != expected) return failures;
  }
  ADD_FAILURE() << injected.name << ": no run succeeded";
  return failures;
}

// The fault this guards against: a registration failing after its script
// ran used to take the class key away with the earlier registration's
// records, so that its values were taken for another program's for good.
TEST_F(WicRegistrationTest, AFailureAfterTheScriptKeepsTheEarlierRegistrationExactly) {
  // The earlier registration found .c16 taken by another program, which has
  // been uninstalled since: this run has a value to add.  Whatever else the
  // class key holds comes back too.
  const auto makeEarlier = [&] {
    ASSERT_TRUE(registry_.PutString(u"HKCR\\.c16", u"PerceivedType", u"document"));
    ASSERT_EQ(Register(), S_OK);
    RegKey key = 0;
    ASSERT_EQ(registry_.OpenKey(PredefinedKey(0x80000000), u".c16", kKeyReadWrite, &key), kErrorSuccess);
    ASSERT_EQ(registry_.DeleteValue(key, u"PerceivedType"), kErrorSuccess);
    registry_.CloseKey(key);
    ASSERT_TRUE(registry_.PutString(kClassKey.c_str(), u"Note", u"kept"));
  };
  makeEarlier();
  const std::string earlier = registry_.Dump();

  for (const Injected& injected : kInjected) {
    EXPECT_GT(FailEachCallAfterTheScript(registry_, kModuleB, injected, earlier), 0)
        << injected.name << " is called after the script";
    // The run that succeeded added .c16's value after the earlier records.
    EXPECT_EQ(AddedBytes(), ListBytes({u"HKCR\\.spr\\PerceivedType", u"HKLM\\KindMap\\.spr",
                                       u"HKCR\\.s16\\PerceivedType", u"HKLM\\KindMap\\.s16",
                                       u"HKLM\\KindMap\\.c16", u"HKCR\\.c16\\PerceivedType"}));
    // Unregistration still knows every value for ours.
    ASSERT_EQ(Unregister(kModuleB), S_OK);
    EXPECT_EQ(registry_.Dump(), base_) << injected.name;
    // The earlier registration again, for the next kind of failure.
    makeEarlier();
    ASSERT_EQ(registry_.Dump(), earlier);
  }
}

// Without an earlier registration a failure after the script leaves nothing:
// not the script's entries, not the values, not the keys made for them.
TEST_F(WicRegistrationTest, AFailureAfterAFirstScriptLeavesNothing) {
  for (const Injected& injected : kInjected) {
    // No key for .c16 yet, and none for Explorer's kinds: registration
    // makes them for its values.
    MemoryRegistry bare;
    ASSERT_TRUE(bare.AddKey(kCategory));
    ASSERT_TRUE(bare.AddKey(u"HKCR\\.spr"));
    ASSERT_TRUE(bare.AddKey(u"HKCR\\.s16"));
    ASSERT_TRUE(bare.AddKey(u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer"));
    const std::string before = bare.Dump();
    EXPECT_GT(FailEachCallAfterTheScript(bare, kModuleA, injected, before), 0)
        << injected.name << " is called after the script";
    EXPECT_EQ(bare.Dump(u"HKCR\\.c16"), "HKCR\\.c16\n  \"PerceivedType\" = REG_SZ \"image\\0\"\n");
  }
}

// A value of this run that cannot be taken back after a failure stays
// recorded beside the earlier records: a later unregistration removes it.
TEST_F(WicRegistrationTest, AValueThatCannotBeTakenBackStaysRecorded) {
  ASSERT_TRUE(registry_.PutString(u"HKCR\\.c16", u"PerceivedType", u"document"));
  ASSERT_EQ(Register(), S_OK);
  {
    RegKey key = 0;
    ASSERT_EQ(registry_.OpenKey(PredefinedKey(0x80000000), u".c16", kKeyReadWrite, &key), kErrorSuccess);
    ASSERT_EQ(registry_.DeleteValue(key, u"PerceivedType"), kErrorSuccess);
    registry_.CloseKey(key);
  }
  TextScript script(registry_, kModuleB);
  script.afterRegister = [&] {
    registry_.FailCall(MemoryRegistry::Op::SetValue, 2);     // the records
    registry_.FailCall(MemoryRegistry::Op::DeleteValue, 1);  // taking .c16's value back
  };
  EXPECT_EQ(RegisterWicDecoder(registry_, script), HResultFromWin32(kErrorAccessDenied));
  registry_.ClearFailures();
  EXPECT_EQ(PerceivedType(u".c16"), u"image");
  EXPECT_EQ(String(kClassKey + u"\\InprocServer32", nullptr), kModuleA) << "the earlier class is back";
  EXPECT_EQ(AddedBytes(), ListBytes({u"HKCR\\.spr\\PerceivedType", u"HKLM\\KindMap\\.spr",
                                     u"HKCR\\.s16\\PerceivedType", u"HKLM\\KindMap\\.s16", u"HKLM\\KindMap\\.c16",
                                     u"HKCR\\.c16\\PerceivedType"}));
  ASSERT_EQ(Unregister(), S_OK);
  EXPECT_EQ(registry_.Dump(), base_);
}

// An unregistration that cannot remove a recorded value keeps it recorded,
// in a class key that holds nothing else; the next one finishes the work.
TEST_F(WicRegistrationTest, AValueUnregistrationCannotRemoveStaysRecorded) {
  ASSERT_EQ(Register(), S_OK);
  registry_.FailCall(MemoryRegistry::Op::DeleteValue, 2);  // KindMap\.spr
  EXPECT_EQ(Unregister(), HResultFromWin32(kErrorAccessDenied));
  registry_.ClearFailures();
  EXPECT_EQ(Kind(u".spr"), u"picture");
  EXPECT_EQ(PerceivedType(u".spr"), u"(none)");
  EXPECT_EQ(registry_.Dump(kClassKey.c_str()),
            DumpText(kClassKey) + "\n  \"Tamsorel.Added\" = REG_MULTI_SZ \"HKLM\\\\KindMap\\\\.spr\\0\\0\"\n");
  EXPECT_FALSE(registry_.KeyExists((std::u16string(kCategory) + u"\\{229C1A6F-EED6-4DAE-9942-50F981AFBBEC}").c_str()));

  // Registering again takes the value for ours, as it is.
  ASSERT_EQ(Register(), S_OK);
  EXPECT_EQ(AddedBytes(), ListBytes({u"HKLM\\KindMap\\.spr", u"HKCR\\.spr\\PerceivedType", u"HKCR\\.s16\\PerceivedType",
                                     u"HKLM\\KindMap\\.s16", u"HKCR\\.c16\\PerceivedType", u"HKLM\\KindMap\\.c16"}));
  ASSERT_EQ(Unregister(), S_OK);
  EXPECT_EQ(registry_.Dump(), base_);
}

}  // namespace
}  // namespace tamsorel::test
