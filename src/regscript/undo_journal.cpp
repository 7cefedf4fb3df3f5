/*
 * Keeps and replays the undo records of one root block. Begin resets the journal and makes node 0
 * the root. AddNode appends one key name per node and hands back its index. The Prepare functions
 * fill a Step and reserve room for it, and Commit appends it. Undo replays the steps in reverse,
 * rebuilding each key's path below root_ from the nodes, then clears the journal. ReadValue and
 * ReadKeyValues capture the previous contents that these steps restore.
 */
#include "regscript/undo_journal.h"

#include <algorithm>
#include <new>
#include <utility>

namespace tamsorel {

namespace {

// Longest value name the registry allows, terminator included.
constexpr uint32_t kValueNameUnits = 16384;
// A value that keeps growing between the size query and the read is given
// up on after this many tries.
constexpr int kReadAttempts = 4;

// Reads the value `name` of `key`; *exists false when there is none.
HRESULT ReadValue(RegistryPlatform& platform, RegKey key, const char16_t* name,
                  UndoJournal::SavedValue* out, bool* exists) {
  // Each try asks for the size and then reads. A read that reports more data starts the next try
  // with a new size query. After kReadAttempts such tries, the more-data error is returned.
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    uint32_t type = 0;
    uint32_t size = 0;
    long error = platform.QueryValue(key, name, &type, nullptr, &size);
    if (error == kErrorFileNotFound) {
      *exists = false;
      return S_OK;
    }
    if (error != kErrorSuccess) return HResultFromWin32(error);
    // The buffer has at least one byte, so data() points at real storage even for an empty value.
    // The resize after the read trims it back: a size of 0 gives 1 byte, a read of 0 gives an
    // empty vector.
    out->data.resize(std::max<uint32_t>(size, 1));
    uint32_t read = size;
    error = platform.QueryValue(key, name, &type, out->data.data(), &read);
    if (error == kErrorMoreData) continue;
    if (error != kErrorSuccess) return HResultFromWin32(error);
    out->data.resize(read);
    out->type = type;
    *exists = true;
    return S_OK;
  }
  return HResultFromWin32(kErrorMoreData);
}

}  // namespace

HRESULT UndoJournal::Begin(RegKey root) {
  Clear();
  root_ = root;
  try {
    // Begin calls Clear first, so this entry always gets index 0, which is kRootNode. PathOf stops
    // at that index, so the entry's empty name never appears in a path.
    nodes_.push_back(NodeEntry{kRootNode, std::u16string()});
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void UndoJournal::Clear() {
  nodes_.clear();
  steps_.clear();
}

HRESULT UndoJournal::AddNode(Node parent, const char16_t* name, Node* node) {
  try {
    nodes_.push_back(NodeEntry{parent, std::u16string(name)});
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  *node = nodes_.size() - 1;
  return S_OK;
}

HRESULT UndoJournal::Reserve() {
  // Capacity grows only when it is full, to 16 at first and then to double the size. A successful
  // Reserve therefore leaves room for at least one push_back.
  if (steps_.size() < steps_.capacity()) return S_OK;
  try {
    steps_.reserve(steps_.empty() ? 16 : steps_.size() * 2);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT UndoJournal::PrepareKeyCreated(Node node, Step* step) {
  step->kind = Kind::KeyCreated;
  step->node = node;
  return Reserve();
}

HRESULT UndoJournal::PrepareValueWrite(RegistryPlatform& platform, RegKey key, Node node,
                                       const char16_t* name, Step* step) {
  step->kind = Kind::ValueWritten;
  step->node = node;
  try {
    // A null name is saved as the empty string, which SavedValue uses for the default value.
    // ReadValue still gets the caller's name, null included.
    step->value.name = name ? name : u"";
    HRESULT hr = ReadValue(platform, key, name, &step->value, &step->hadValue);
    if (FAILED(hr)) return hr;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return Reserve();
}

HRESULT UndoJournal::PrepareKeyDeletion(RegistryPlatform& platform, RegKey key, Node node,
                                        Step* step) {
  step->kind = Kind::KeyDeleted;
  step->node = node;
  HRESULT hr = ReadKeyValues(platform, key, &step->values);
  if (FAILED(hr)) return hr;
  return Reserve();
}

HRESULT ReadKeyValues(RegistryPlatform& platform, RegKey key,
                      std::vector<UndoJournal::SavedValue>* values) {
  try {
    // One buffer of the longest allowed name is reused for every value. nameSize is reset before
    // each EnumValue call because the call writes the length back into it.
    std::u16string name(kValueNameUnits, u'\0');
    for (uint32_t index = 0;; ++index) {
      uint32_t nameSize = kValueNameUnits;
      uint32_t type = 0;
      uint32_t size = 0;
      // The first call passes no data buffer and only learns the size. The second call, at the
      // same index, reads the name, type and data.
      long error = platform.EnumValue(key, index, &name[0], &nameSize, &type, nullptr, &size);
      if (error == kErrorNoMoreItems) break;
      if (error != kErrorSuccess) return HResultFromWin32(error);
      UndoJournal::SavedValue value;
      value.data.resize(std::max<uint32_t>(size, 1));
      uint32_t read = size;
      nameSize = kValueNameUnits;
      error = platform.EnumValue(key, index, &name[0], &nameSize, &type, value.data.data(), &read);
      if (error != kErrorSuccess) return HResultFromWin32(error);
      // Only the nameSize units that EnumValue wrote are taken, not the whole buffer.
      value.name.assign(name.data(), nameSize);
      value.type = type;
      value.data.resize(read);
      values->push_back(std::move(value));
    }
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void UndoJournal::Commit(Step&& step) {
  // Reserve() made room, and moving a step moves its strings and vectors
  // without allocating.
  steps_.push_back(std::move(step));
}

bool UndoJournal::PathOf(Node node, std::u16string* path) const {
  try {
    path->clear();
    // Names are prepended while walking parent links. For node 1 "A" under the root and node 2 "B"
    // under node 1, the path of node 2 becomes "B" and then "A\\B".
    for (Node n = node; n != kRootNode; n = nodes_[n].parent) {
      if (!path->empty()) path->insert(0, 1, u'\\');
      path->insert(0, nodes_[n].name);
    }
  } catch (...) {
    return false;
  }
  return true;
}

bool UndoJournal::UndoStep(RegistryPlatform& platform, const Step& step) {
  std::u16string path;
  if (!PathOf(step.node, &path)) return false;
  switch (step.kind) {
    case Kind::KeyCreated:
      return platform.DeleteKey(root_, path.c_str()) == kErrorSuccess;

    case Kind::ValueWritten: {
      RegKey opened = 0;
      if (platform.OpenKey(root_, path.c_str(), kKeyWrite, &opened) != kErrorSuccess) return false;
      const UniqueRegKey key = OwnedKey(platform, opened);
      const SavedValue& value = step.value;
      // If a value existed before, its old type and data are written back. Otherwise the written
      // value is removed, and a value already gone counts as undone.
      if (step.hadValue) {
        return platform.SetValue(opened, value.name.c_str(), value.type, value.data.data(),
                                 static_cast<uint32_t>(value.data.size())) == kErrorSuccess;
      }
      long error = platform.DeleteValue(opened, value.name.c_str());
      return error == kErrorSuccess || error == kErrorFileNotFound;
    }

    case Kind::KeyDeleted: {
      RegKey created = 0;
      // The key is recreated with its saved values. A failing SetValue marks the step as failed
      // but does not stop the remaining values. DeleteKeyTree commits a key's subkeys before the
      // key itself, so undoing newest first recreates the parent before its children.
      if (platform.CreateKey(root_, path.c_str(), &created, nullptr) != kErrorSuccess) return false;
      const UniqueRegKey key = OwnedKey(platform, created);
      bool restored = true;
      for (const SavedValue& value : step.values) {
        if (platform.SetValue(created, value.name.c_str(), value.type, value.data.data(),
                              static_cast<uint32_t>(value.data.size())) != kErrorSuccess) {
          restored = false;
        }
      }
      return restored;
    }
  }
  return false;
}

int UndoJournal::Undo(RegistryPlatform& platform) {
  int failed = 0;
  // Undoing in reverse order takes back later changes first. For a key that was created and then
  // given a value, the value is removed before the key is deleted.
  for (std::size_t i = steps_.size(); i-- > 0;) {
    if (!UndoStep(platform, steps_[i])) ++failed;
  }
  // The journal is emptied even when some steps failed; the count of failed steps is the only
  // trace left.
  Clear();
  return failed;
}

}  // namespace tamsorel
