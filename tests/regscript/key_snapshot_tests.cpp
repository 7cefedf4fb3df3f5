// KeySnapshot and DeleteKeyAndSubtree (regscript/key_snapshot.h) on the
// in-memory registry: a key put back exactly as it was, spelling, value
// types, data and order included, and a key that was not there taken away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "regscript/key_snapshot.h"
#include "test_support.h"

namespace tamsorel::test {
namespace {

const RegKey kHkcr = PredefinedKey(0x80000000);

// The names of the values of `path` in the order the registry enumerates
// them.
std::vector<std::string> ValueOrder(MemoryRegistry& registry, const char16_t* path) {
  std::vector<std::string> names;
  RegKey key = 0;
  if (registry.OpenKey(kHkcr, path, kKeyRead, &key) != kErrorSuccess) return names;
  for (uint32_t index = 0;; ++index) {
    char16_t name[64];
    uint32_t size = 64;
    if (registry.EnumValue(key, index, name, &size, nullptr, nullptr, nullptr) != kErrorSuccess) break;
    names.push_back(DumpText(std::u16string(name, size)));
  }
  registry.CloseKey(key);
  return names;
}

// A class key as an earlier registration (or another tool) left it.
void MakeTree(MemoryRegistry& registry) {
  ASSERT_TRUE(registry.PutString(u"HKCR\\CLSID\\{aBc}", nullptr, u"Default"));
  ASSERT_TRUE(registry.PutValue(u"HKCR\\CLSID\\{aBc}", u"Zeta", kRegBinary, {1, 2, 3}));
  ASSERT_TRUE(registry.PutValue(u"HKCR\\CLSID\\{aBc}", u"Alpha", kRegDword, {4, 0, 0, 0}));
  ASSERT_TRUE(registry.PutValue(u"HKCR\\CLSID\\{aBc}", u"Empty", kRegBinary, {}));
  ASSERT_TRUE(registry.PutValue(u"HKCR\\CLSID\\{aBc}", u"List", kRegMultiSz, SzBytes(u"a")));
  ASSERT_TRUE(registry.PutString(u"HKCR\\CLSID\\{aBc}\\Sub", u"v", u"w"));
  ASSERT_TRUE(registry.AddKey(u"HKCR\\CLSID\\{aBc}\\Sub\\Deeper\\Deepest"));
  ASSERT_TRUE(registry.AddKey(u"HKCR\\CLSID\\{aBc}\\Other"));
  ASSERT_TRUE(registry.PutString(u"HKCR\\CLSID\\Neighbour", u"n", u"kept"));
}

TEST(KeySnapshot, RestorePutsTheKeyBackExactly) {
  MemoryRegistry registry;
  MakeTree(registry);
  const std::string before = registry.Dump();
  const std::vector<std::string> order = ValueOrder(registry, u"CLSID\\{aBc}");

  KeySnapshot snapshot;
  ASSERT_EQ(snapshot.Save(registry, kHkcr, u"CLSID\\{ABC}"), S_OK);
  EXPECT_TRUE(snapshot.existed());

  // What a later script does: the key goes, comes back otherwise spelled
  // and filled.
  ASSERT_EQ(DeleteKeyAndSubtree(registry, kHkcr, u"CLSID\\{abc}"), kErrorSuccess);
  ASSERT_TRUE(registry.PutString(u"HKCR\\CLSID\\{ABC}", u"Alpha", u"other"));
  ASSERT_TRUE(registry.AddKey(u"HKCR\\CLSID\\{ABC}\\New\\Below"));
  ASSERT_NE(registry.Dump(), before);

  ASSERT_EQ(snapshot.Restore(registry), S_OK);
  EXPECT_EQ(registry.Dump(), before);
  EXPECT_EQ(ValueOrder(registry, u"CLSID\\{aBc}"), order);
  EXPECT_EQ(registry.OpenHandleCount(), 0u);

  // A snapshot serves again.
  ASSERT_EQ(DeleteKeyAndSubtree(registry, kHkcr, u"CLSID\\{aBc}"), kErrorSuccess);
  ASSERT_EQ(snapshot.Restore(registry), S_OK);
  EXPECT_EQ(registry.Dump(), before);
}

TEST(KeySnapshot, AKeyThatWasNotThereIsTakenAway) {
  MemoryRegistry registry;
  ASSERT_TRUE(registry.AddKey(u"HKCR\\CLSID"));
  const std::string before = registry.Dump();
  KeySnapshot snapshot;
  ASSERT_EQ(snapshot.Save(registry, kHkcr, u"CLSID\\{New}"), S_OK);
  EXPECT_FALSE(snapshot.existed());
  ASSERT_TRUE(registry.PutString(u"HKCR\\CLSID\\{New}\\InprocServer32", nullptr, u"x.dll"));
  ASSERT_EQ(snapshot.Restore(registry), S_OK);
  EXPECT_EQ(registry.Dump(), before);
  // Nothing there to take away is success too.
  EXPECT_EQ(snapshot.Restore(registry), S_OK);
  EXPECT_EQ(registry.OpenHandleCount(), 0u);
}

TEST(KeySnapshot, AKeyRightBelowTheRoot) {
  MemoryRegistry registry;
  ASSERT_TRUE(registry.PutString(u"HKCR\\.Spr", u"PerceivedType", u"image"));
  const std::string before = registry.Dump();
  KeySnapshot snapshot;
  ASSERT_EQ(snapshot.Save(registry, kHkcr, u".spr"), S_OK);
  ASSERT_EQ(DeleteKeyAndSubtree(registry, kHkcr, u".spr"), kErrorSuccess);
  ASSERT_EQ(snapshot.Restore(registry), S_OK);
  EXPECT_EQ(registry.Dump(), before);
}

// A snapshot that could not be read is never restored: it would take the
// key away.
TEST(KeySnapshot, AFailedSaveIsNeverRestored) {
  struct Case {
    MemoryRegistry::Op op;
    int nth;
  } const cases[] = {
      {MemoryRegistry::Op::Open, 1},      {MemoryRegistry::Op::Open, 2},  {MemoryRegistry::Op::Open, 3},
      {MemoryRegistry::Op::EnumKey, 1},   {MemoryRegistry::Op::EnumKey, 4}, {MemoryRegistry::Op::EnumValue, 1},
      {MemoryRegistry::Op::EnumValue, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.op)) + " " + std::to_string(c.nth));
    MemoryRegistry registry;
    MakeTree(registry);
    const std::string before = registry.Dump();
    KeySnapshot snapshot;
    registry.FailCall(c.op, c.nth);
    EXPECT_EQ(snapshot.Save(registry, kHkcr, u"CLSID\\{aBc}"), HResultFromWin32(kErrorAccessDenied));
    registry.ClearFailures();
    EXPECT_EQ(snapshot.Restore(registry), E_UNEXPECTED);
    EXPECT_EQ(registry.Dump(), before);
    EXPECT_EQ(registry.OpenHandleCount(), 0u);
  }
}

TEST(KeySnapshot, DeleteKeyAndSubtree) {
  MemoryRegistry registry;
  MakeTree(registry);
  EXPECT_EQ(DeleteKeyAndSubtree(registry, kHkcr, u"CLSID\\{none}"), kErrorSuccess);
  // A key that cannot go stops the removal with its error (it would be
  // named first again and again).
  registry.FailCall(MemoryRegistry::Op::DeleteKey, 1);
  EXPECT_EQ(DeleteKeyAndSubtree(registry, kHkcr, u"CLSID\\{aBc}"), kErrorAccessDenied);
  EXPECT_TRUE(registry.KeyExists(u"HKCR\\CLSID\\{aBc}"));
  EXPECT_EQ(DeleteKeyAndSubtree(registry, kHkcr, u"CLSID\\{aBc}"), kErrorSuccess);
  EXPECT_EQ(registry.Dump(), "HKCR\\CLSID\nHKCR\\CLSID\\Neighbour\n  \"n\" = REG_SZ \"kept\\0\"\n");
  EXPECT_EQ(registry.OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace tamsorel::test
