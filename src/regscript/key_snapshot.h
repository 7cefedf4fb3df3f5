// A registry key with every value and subkey below it, read so that it can
// be put back exactly as it was: for a registration step that must leave
// things as they were when a step after its script fails.  Names keep the
// registry's spelling; values keep their type, data and order.  Key classes
// and security are not kept (scripts create keys without either).
#pragma once

#include <string>
#include <vector>

#include "common/hresult.h"
#include "regscript/registry_platform.h"
#include "regscript/undo_journal.h"

namespace tamsorel {

class KeySnapshot {
 public:
  // Reads the key at `path` ("A\\B\\C") below the predefined key `root`,
  // with its whole subtree.  S_OK also when the key is not there (then
  // Restore removes whatever is there by then).  E_OUTOFMEMORY, or the
  // HRESULT of a registry error; the snapshot then holds nothing usable.
  HRESULT Save(RegistryPlatform& platform, RegKey root, const char16_t* path);

  // Whether the key was there when saved.
  bool existed() const { return existed_; }

  // Makes the key what it was when saved: removes it with its subtree as it
  // is now, then, when it existed, creates it again with its values and
  // subkeys.  Every step is tried; the first failure is the result.
  HRESULT Restore(RegistryPlatform& platform) const;

 private:
  struct Node {
    std::u16string name;  // below its parent, as the registry spells it
    std::vector<UndoJournal::SavedValue> values;
    std::vector<Node> children;
  };

  static HRESULT Read(RegistryPlatform& platform, RegKey key, Node* node);
  static HRESULT Write(RegistryPlatform& platform, RegKey parent, const Node& node);

  bool saved_ = false;
  bool existed_ = false;
  RegKey root_ = 0;
  std::u16string parentPath_;  // "" when the key lies right below the root
  Node top_;
};

// Removes parent\name with every key below it (RegDeleteTree's work, one
// key at a time).  A key that is not there is success.  A Win32 error code.
long DeleteKeyAndSubtree(RegistryPlatform& platform, RegKey parent, const char16_t* name);

}  // namespace tamsorel
