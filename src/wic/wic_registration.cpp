#include "wic/wic_registration.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "regscript/key_snapshot.h"

namespace tamsorel {

const char16_t kWicDecoderClassKey[] = u"CLSID\\{229C1A6F-EED6-4DAE-9942-50F981AFBBEC}";
const char16_t kWicDecoderCategoryKey[] =
    u"CLSID\\{7ED96837-96F0-4812-B211-F13C24117ED3}\\Instance\\{229C1A6F-EED6-4DAE-9942-50F981AFBBEC}";
const char16_t kWicAddedValue[] = u"Tamsorel.Added";

namespace {

constexpr RegKey kClassesRoot = PredefinedKey(0x80000000);
constexpr RegKey kLocalMachine = PredefinedKey(0x80000002);
constexpr char16_t kKindMapKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\KindMap";

// One value the photo programs look at, what registration puts there and
// the line that records it.
struct Entry {
  RegKey root;
  const char16_t* key;
  const char16_t* name;
  const char16_t* value;
  const char16_t* record;
};

constexpr std::size_t kEntryCount = 6;
const Entry kEntries[kEntryCount] = {
    {kClassesRoot, u".spr", u"PerceivedType", u"image", u"HKCR\\.spr\\PerceivedType"},
    {kLocalMachine, kKindMapKey, u".spr", u"picture", u"HKLM\\KindMap\\.spr"},
    {kClassesRoot, u".s16", u"PerceivedType", u"image", u"HKCR\\.s16\\PerceivedType"},
    {kLocalMachine, kKindMapKey, u".s16", u"picture", u"HKLM\\KindMap\\.s16"},
    {kClassesRoot, u".c16", u"PerceivedType", u"image", u"HKCR\\.c16\\PerceivedType"},
    {kLocalMachine, kKindMapKey, u".c16", u"picture", u"HKLM\\KindMap\\.c16"},
};

// Entries picked out of kEntries, by index.  Fixed in size, so that the
// steps after the script allocate nothing for it.
using Selection = std::array<bool, kEntryCount>;

// The lines of a "Tamsorel.Added".
using Records = std::vector<std::u16string>;

// A list longer than this, or not a multi-string, is not ours: no records.
constexpr uint32_t kMaxRecordBytes = 4096;
// The longest string read back to compare with what registration writes.
constexpr uint32_t kStringUnits = 64;

// Keeps the first failure of steps that all run.
struct FirstFailure {
  HRESULT result = S_OK;
  void Note(HRESULT hr) {
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
};

bool Recorded(const Records& records, const Entry& entry) {
  for (const std::u16string& record : records) {
    if (record == entry.record) return true;
  }
  return false;
}

// The records under the class key; none when the key, the value or a list
// of ours is not there.  A registry error reading them is the result.
HRESULT ReadRecords(RegistryPlatform& registry, Records* records) {
  records->clear();
  RegKey opened = 0;
  long error = registry.OpenKey(kClassesRoot, kWicDecoderClassKey, kKeyQueryValue, &opened);
  if (error == kErrorFileNotFound) return S_OK;
  if (error != kErrorSuccess) return HResultFromWin32(error);
  const UniqueRegKey key = OwnedKey(registry, opened);
  uint32_t type = 0;
  uint32_t bytes = 0;
  error = registry.QueryValue(opened, kWicAddedValue, &type, nullptr, &bytes);
  if (error == kErrorFileNotFound) return S_OK;
  if (error != kErrorSuccess) return HResultFromWin32(error);
  if (type != kRegMultiSz || bytes > kMaxRecordBytes) return S_OK;
  try {
    // Two units more than the value holds: the list ends even when the
    // value does not end it.
    std::vector<char16_t> text(bytes / sizeof(char16_t) + 2, u'\0');
    error = registry.QueryValue(opened, kWicAddedValue, &type, text.data(), &bytes);
    if (error != kErrorSuccess) return HResultFromWin32(error);
    for (const char16_t* line = text.data(); *line; line += std::char_traits<char16_t>::length(line) + 1)
      records->emplace_back(line);
  } catch (...) {
    records->clear();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Whether the entry's value is there, of any type.  A value that cannot be
// looked at is not taken for missing (it would be written over): the
// registry's error is the result.
HRESULT HasValue(RegistryPlatform& registry, const Entry& entry, bool* present) {
  *present = false;
  RegKey opened = 0;
  long error = registry.OpenKey(entry.root, entry.key, kKeyQueryValue, &opened);
  if (error == kErrorFileNotFound) return S_OK;
  if (error != kErrorSuccess) return HResultFromWin32(error);
  const UniqueRegKey key = OwnedKey(registry, opened);
  error = registry.QueryValue(opened, entry.name, nullptr, nullptr, nullptr);
  if (error == kErrorFileNotFound) return S_OK;
  if (error != kErrorSuccess) return HResultFromWin32(error);
  *present = true;
  return S_OK;
}

// Whether the entry's value is the string registration puts there.
bool HoldsOurValue(RegistryPlatform& registry, const Entry& entry) {
  RegKey opened = 0;
  if (registry.OpenKey(entry.root, entry.key, kKeyQueryValue, &opened) != kErrorSuccess) return false;
  const UniqueRegKey key = OwnedKey(registry, opened);
  char16_t text[kStringUnits] = {};
  uint32_t bytes = sizeof(text) - sizeof(char16_t);  // the last unit stays the terminator
  uint32_t type = 0;
  if (registry.QueryValue(opened, entry.name, &type, text, &bytes) != kErrorSuccess || type != kRegSz) return false;
  return std::char_traits<char16_t>::compare(text, entry.value, std::char_traits<char16_t>::length(entry.value) + 1) ==
         0;
}

// Writes the entry's value; *createdKey tells whether its key was made for it.
HRESULT AddValue(RegistryPlatform& registry, const Entry& entry, bool* createdKey) {
  RegKey created = 0;
  long error = registry.CreateKey(entry.root, entry.key, &created, createdKey);
  if (error != kErrorSuccess) return HResultFromWin32(error);
  const UniqueRegKey key = OwnedKey(registry, created);
  const auto bytes =
      static_cast<uint32_t>((std::char_traits<char16_t>::length(entry.value) + 1) * sizeof(char16_t));
  return HResultFromWin32(registry.SetValue(created, entry.name, kRegSz, entry.value, bytes));
}

// Deletes the entry's value; one that is not there is success.
HRESULT DeleteValue(RegistryPlatform& registry, const Entry& entry) {
  RegKey opened = 0;
  long error = registry.OpenKey(entry.root, entry.key, kKeySetValue, &opened);
  if (error == kErrorFileNotFound) return S_OK;
  if (error != kErrorSuccess) return HResultFromWin32(error);
  const UniqueRegKey key = OwnedKey(registry, opened);
  error = registry.DeleteValue(opened, entry.name);
  return error == kErrorFileNotFound ? S_OK : HResultFromWin32(error);
}

// Deletes the key of an entry when it holds nothing at all (a key this run
// made for the value it could not keep).
void DeleteKeyIfEmpty(RegistryPlatform& registry, const Entry& entry) {
  RegKey opened = 0;
  if (registry.OpenKey(entry.root, entry.key, kKeyRead, &opened) != kErrorSuccess) return;
  UniqueRegKey key = OwnedKey(registry, opened);
  char16_t name[2];
  uint32_t nameSize = 2;
  if (registry.EnumValue(opened, 0, name, &nameSize, nullptr, nullptr, nullptr) != kErrorNoMoreItems) return;
  nameSize = 2;
  if (registry.EnumKey(opened, 0, name, &nameSize) != kErrorNoMoreItems) return;
  key.reset();
  registry.DeleteKey(entry.root, entry.key);
}

// Removes the selected entries' values where they still hold what
// registration put there.  *kept: those of them that stay although they
// should not (their removal failed).
HRESULT RemoveOurValues(RegistryPlatform& registry, const Selection& selected, Selection* kept) {
  FirstFailure result;
  kept->fill(false);
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    if (!selected[i] || !HoldsOurValue(registry, kEntries[i])) continue;
    const HRESULT hr = DeleteValue(registry, kEntries[i]);
    if (FAILED(hr) && HoldsOurValue(registry, kEntries[i])) (*kept)[i] = true;
    result.Note(hr);
  }
  return result.result;
}

bool Any(const Selection& selection) {
  for (bool picked : selection) {
    if (picked) return true;
  }
  return false;
}

// Writes `earlier` followed by the selected entries' records as the class
// key's list; `create` makes the class key where it is missing.
HRESULT WriteRecords(RegistryPlatform& registry, const Records& earlier, const Selection& selected, bool create) {
  std::u16string list;
  try {
    for (const std::u16string& record : earlier) (list += record) += u'\0';
    for (std::size_t i = 0; i < kEntryCount; ++i) {
      if (selected[i]) (list += kEntries[i].record) += u'\0';
    }
    list += u'\0';
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  RegKey opened = 0;
  const long error = create ? registry.CreateKey(kClassesRoot, kWicDecoderClassKey, &opened, nullptr)
                            : registry.OpenKey(kClassesRoot, kWicDecoderClassKey, kKeySetValue, &opened);
  if (error != kErrorSuccess) return HResultFromWin32(error);
  const UniqueRegKey key = OwnedKey(registry, opened);
  return HResultFromWin32(registry.SetValue(opened, kWicAddedValue, kRegMultiSz, list.data(),
                                            static_cast<uint32_t>(list.size() * sizeof(char16_t))));
}

// After a failed unregistration: the class key's list names exactly the
// values that are still ours.  A class key the script took away comes back
// for them alone; with none, a class key still there loses its list.
HRESULT KeepRecords(RegistryPlatform& registry, const Selection& kept) {
  if (Any(kept)) return WriteRecords(registry, Records(), kept, true);
  RegKey opened = 0;
  long error = registry.OpenKey(kClassesRoot, kWicDecoderClassKey, kKeySetValue, &opened);
  if (error == kErrorFileNotFound) return S_OK;
  if (error != kErrorSuccess) return HResultFromWin32(error);
  const UniqueRegKey key = OwnedKey(registry, opened);
  error = registry.DeleteValue(opened, kWicAddedValue);
  return error == kErrorFileNotFound ? S_OK : HResultFromWin32(error);
}

HRESULT Register(RegistryPlatform& registry, WicRegistryScript& script) {
  // What an earlier registration added, and the decoder's keys as they are
  // now (the script replaces the class key, records included): what a
  // failure after the script puts back.
  Records earlier;
  HRESULT hr = ReadRecords(registry, &earlier);
  if (FAILED(hr)) return hr;
  KeySnapshot classKey;
  KeySnapshot category;
  hr = classKey.Save(registry, kClassesRoot, kWicDecoderClassKey);
  if (SUCCEEDED(hr)) hr = category.Save(registry, kClassesRoot, kWicDecoderCategoryKey);
  if (FAILED(hr)) return hr;

  // A script that fails undoes itself.
  hr = script.Run(true);
  if (FAILED(hr)) return hr;

  // An entry already there, ours from an earlier registration (recorded) or
  // another program's, is left as it is; only what is missing is added.
  Selection added{};
  Selection createdKeys{};
  for (std::size_t i = 0; i < kEntryCount && SUCCEEDED(hr); ++i) {
    const Entry& entry = kEntries[i];
    if (Recorded(earlier, entry)) continue;
    bool present = false;
    hr = HasValue(registry, entry, &present);
    if (FAILED(hr) || present) continue;
    bool created = false;
    hr = AddValue(registry, entry, &created);
    createdKeys[i] = created;
    added[i] = SUCCEEDED(hr);
  }
  if (SUCCEEDED(hr)) hr = WriteRecords(registry, earlier, added, false);
  if (SUCCEEDED(hr)) return S_OK;

  // Only what this run added is taken back: its values, the keys made for
  // them, the script's entries; then the decoder's keys are put back as
  // they were, the earlier records with them.
  Selection kept{};
  RemoveOurValues(registry, added, &kept);
  for (std::size_t i = kEntryCount; i-- > 0;) {
    if (createdKeys[i]) DeleteKeyIfEmpty(registry, kEntries[i]);
  }
  script.Run(false);
  category.Restore(registry);
  classKey.Restore(registry);
  // A value of this run that could not be taken back stays recorded beside
  // the earlier ones.
  if (Any(kept)) WriteRecords(registry, earlier, kept, true);
  return hr;
}

HRESULT Unregister(RegistryPlatform& registry, WicRegistryScript& script) {
  FirstFailure result;
  Records records;
  const HRESULT read = ReadRecords(registry, &records);
  result.Note(read);
  Selection recorded{};
  for (std::size_t i = 0; i < kEntryCount; ++i) recorded[i] = Recorded(records, kEntries[i]);
  Selection kept{};
  result.Note(RemoveOurValues(registry, recorded, &kept));
  result.Note(script.Run(false));
  // Only a step that failed leaves something to keep recorded; a list that
  // could not be read is left alone.
  if (FAILED(result.result) && SUCCEEDED(read)) result.Note(KeepRecords(registry, kept));
  return result.result;
}

}  // namespace

HRESULT RegisterWicDecoder(RegistryPlatform& registry, WicRegistryScript& script) {
  try {
    return Register(registry, script);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT UnregisterWicDecoder(RegistryPlatform& registry, WicRegistryScript& script) {
  try {
    return Unregister(registry, script);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace tamsorel
