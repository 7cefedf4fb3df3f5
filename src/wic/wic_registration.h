// The WIC decoder's registration, portable over the registry seam
// (regscript/registry_platform.h): the real registry in Tamsorel.dll
// (wic_registration_win32.cpp), the in-memory one in the native tests.
//
// Registering runs the decoder's registry script (REGISTRY 104: the class,
// its entry in WIC's decoder category, the patterns), then gives each of the
// extensions .spr, .s16 and .c16
//   HKCR\.EXT\PerceivedType = "image"   (record "HKCR\\.EXT\\PerceivedType")
//   HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\KindMap\.EXT
//        = "picture"                    (record "HKLM\\KindMap\\.EXT")
// only where the value is missing, and records each value it added in the
// multi-string "Tamsorel.Added" of the class key.  A value already there,
// another program's or ours from an earlier registration (recorded), is
// left as it is.  Unregistering removes the recorded values that still hold
// what registration put there, then runs the script's unregistration.
//
// A registration that fails leaves things as they were: a failing script
// undoes itself, and a failure after the script ran takes back the values
// this run added (and the keys it created for them), runs the script's
// unregistration and puts the decoder's class key and category entry back
// as they were before, the earlier registration's "Tamsorel.Added" included.
//
// A value that should be taken away but cannot be stays recorded, so that a
// later run still knows it for ours: after a failed unregistration the class
// key may be left holding only its "Tamsorel.Added" (WIC does not see the
// decoder then; the category entry is gone).
#pragma once

#include "common/hresult.h"
#include "regscript/registry_platform.h"

namespace tamsorel {

// Below HKEY_CLASSES_ROOT: the decoder's class key, where the records live,
// and its entry in WIC's decoder category.
extern const char16_t kWicDecoderClassKey[];     // CLSID\{229C1A6F-EED6-4DAE-9942-50F981AFBBEC}
extern const char16_t kWicDecoderCategoryKey[];  // CLSID\{7ED96837-...}\Instance\{229C1A6F-...}
// The class key's value that records what registration added.
extern const char16_t kWicAddedValue[];          // Tamsorel.Added

// The decoder's registry script: REGISTRY 104 in Tamsorel.dll, the same
// text in the tests.  It runs against the same registry as the steps around
// it.
class WicRegistryScript {
 public:
  virtual HRESULT Run(bool registerMode) = 0;

 protected:
  ~WicRegistryScript() = default;
};

// The registration as described above.  Registration stops at the first
// failure and returns it; unregistration runs every step and returns the
// first failure.
HRESULT RegisterWicDecoder(RegistryPlatform& registry, WicRegistryScript& script);
HRESULT UnregisterWicDecoder(RegistryPlatform& registry, WicRegistryScript& script);

}  // namespace tamsorel
