/*
 * Captures a registry key with all its values and subkeys as a tree of nodes, and puts it back
 * later; it also deletes a key with its subtree one key at a time. Save splits the path, recovers
 * the key's spelling from its parent and calls Read, which recurses through the subkeys. Restore
 * needs a successful Save: it deletes whatever is at the path now, then, only when the key
 * existed, recreates the parent path and lets Write recurse through the saved tree.
 */
#include "regscript/key_snapshot.h"

#include <utility>

namespace tamsorel {

namespace {

// Longest key name, terminator included.
constexpr uint32_t kKeyNameUnits = 256;

// Removes the key `name` below the open key `parent` with its subtree.  Only
// the key itself may be missing (`top`): a subkey that enumeration has just
// named and that cannot be opened would be named first again.
long DeleteTree(RegistryPlatform& platform, RegKey parent, const char16_t* name, bool top) {
  RegKey opened = 0;
  long error = platform.OpenKey(parent, name, kKeyRead, &opened);
  if (error == kErrorFileNotFound && top) return kErrorSuccess;
  if (error != kErrorSuccess) return error;
  UniqueRegKey key = OwnedKey(platform, opened);
  char16_t child[kKeyNameUnits];
  // Always enumerates index 0, since each child deleted moves the next one down to that index.
  for (;;) {
    uint32_t size = kKeyNameUnits;
    error = platform.EnumKey(opened, 0, child, &size);
    if (error == kErrorNoMoreItems) break;
    if (error != kErrorSuccess) return error;
    error = DeleteTree(platform, opened, child, false);
    if (error != kErrorSuccess) return error;
  }
  // The handle on the key is closed before the key itself is deleted.
  key.reset();
  return platform.DeleteKey(parent, name);
}

}  // namespace

long DeleteKeyAndSubtree(RegistryPlatform& platform, RegKey parent, const char16_t* name) {
  return DeleteTree(platform, parent, name, true);
}

// Stops at the first error and leaves `node` partly filled; Save then discards the whole tree.
HRESULT KeySnapshot::Read(RegistryPlatform& platform, RegKey key, Node* node) {
  HRESULT hr = ReadKeyValues(platform, key, &node->values);
  if (FAILED(hr)) return hr;
  char16_t name[kKeyNameUnits];
  for (uint32_t index = 0;; ++index) {
    uint32_t size = kKeyNameUnits;
    long error = platform.EnumKey(key, index, name, &size);
    if (error == kErrorNoMoreItems) return S_OK;
    if (error != kErrorSuccess) return HResultFromWin32(error);
    RegKey opened = 0;
    error = platform.OpenKey(key, name, kKeyRead, &opened);
    if (error != kErrorSuccess) return HResultFromWin32(error);
    const UniqueRegKey child = OwnedKey(platform, opened);
    try {
      // The child's node is added before recursing, so Read fills it in place; `size` from EnumKey
      // is the name's length without its terminator.
      node->children.emplace_back();
      node->children.back().name.assign(name, size);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    hr = Read(platform, opened, &node->children.back());
    if (FAILED(hr)) return hr;
  }
}

HRESULT KeySnapshot::Save(RegistryPlatform& platform, RegKey root, const char16_t* path) {
  // Cleared first, so a failed Save leaves a snapshot that Restore refuses.
  saved_ = false;
  existed_ = false;
  root_ = root;
  top_ = Node();
  try {
    const std::u16string full(path);
    const std::size_t separator = full.rfind(u'\\');
    // "A\\B\\C" gives parent "A\\B" and name "C"; "C" gives an empty parent path and name "C".
    parentPath_ = separator == std::u16string::npos ? std::u16string() : full.substr(0, separator);
    top_.name = separator == std::u16string::npos ? full : full.substr(separator + 1);
  } catch (...) {
    return E_OUTOFMEMORY;
  }

  RegKey opened = 0;
  long error = platform.OpenKey(root, path, kKeyRead, &opened);
  if (error == kErrorFileNotFound) {
    // A missing key still counts as saved, with existed_ false, so Restore only removes.
    saved_ = true;
    return S_OK;
  }
  if (error != kErrorSuccess) return HResultFromWin32(error);
  const UniqueRegKey key = OwnedKey(platform, opened);

  // The key's own name as the registry spells it, so that it comes back
  // exactly (the walker's ForceRemove keeps the spelling the same way).
  RegKey parent = root;
  UniqueRegKey parentKey = OwnedKey(platform);
  if (!parentPath_.empty()) {
    error = platform.OpenKey(root, parentPath_.c_str(), kKeyRead, parentKey.out());
    if (error != kErrorSuccess) return HResultFromWin32(error);
    parent = parentKey.get();
  }
  char16_t spelled[kKeyNameUnits];
  // If no subkey matches, the name keeps the caller's spelling.
  for (uint32_t index = 0;; ++index) {
    uint32_t size = kKeyNameUnits;
    error = platform.EnumKey(parent, index, spelled, &size);
    if (error == kErrorNoMoreItems) break;
    if (error != kErrorSuccess) return HResultFromWin32(error);
    if (platform.CompareNoCase(spelled, top_.name.c_str()) == 0) {
      try {
        top_.name.assign(spelled, size);
      } catch (...) {
        return E_OUTOFMEMORY;
      }
      break;
    }
  }
  parentKey.reset();

  // Reads through the handle opened above, which `key` keeps open until return.
  const HRESULT hr = Read(platform, opened, &top_);
  if (FAILED(hr)) {
    top_ = Node();
    return hr;
  }
  existed_ = true;
  saved_ = true;
  return S_OK;
}

HRESULT KeySnapshot::Write(RegistryPlatform& platform, RegKey parent, const Node& node) {
  RegKey created = 0;
  // CreateKey opens the key when it is already there, so writing over a partly restored key also
  // works.
  const long error = platform.CreateKey(parent, node.name.c_str(), &created, nullptr);
  if (error != kErrorSuccess) return HResultFromWin32(error);
  const UniqueRegKey key = OwnedKey(platform, created);
  HRESULT first = S_OK;
  for (const UndoJournal::SavedValue& value : node.values) {
    const long set = platform.SetValue(created, value.name.c_str(), value.type, value.data.data(),
                                       static_cast<uint32_t>(value.data.size()));
    // Later values and children are still written; only the first failure is kept.
    if (set != kErrorSuccess && SUCCEEDED(first)) first = HResultFromWin32(set);
  }
  for (const Node& child : node.children) {
    const HRESULT hr = Write(platform, created, child);
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}

HRESULT KeySnapshot::Restore(RegistryPlatform& platform) const {
  if (!saved_) return E_UNEXPECTED;
  HRESULT first = S_OK;
  try {
    // Rebuilt from the split parts, so it holds the registry's spelling of the key's own name.
    const std::u16string path = parentPath_.empty() ? top_.name : parentPath_ + u"\\" + top_.name;
    const long error = DeleteKeyAndSubtree(platform, root_, path.c_str());
    if (error != kErrorSuccess) first = HResultFromWin32(error);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  // The key was absent when saved, so deleting it is the whole restore.
  if (!existed_) return first;

  RegKey parent = root_;
  UniqueRegKey parentKey = OwnedKey(platform);
  if (!parentPath_.empty()) {
    // Recreates the parent path in case it was removed after Save.
    const long error = platform.CreateKey(root_, parentPath_.c_str(), parentKey.out(), nullptr);
    if (error != kErrorSuccess) return SUCCEEDED(first) ? HResultFromWin32(error) : first;
    parent = parentKey.get();
  }
  const HRESULT hr = Write(platform, parent, top_);
  // A failure to delete outranks any failure to write.
  return SUCCEEDED(first) ? hr : first;
}

}  // namespace tamsorel
