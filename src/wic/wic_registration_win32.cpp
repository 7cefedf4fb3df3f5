// The WIC decoder's registration in Tamsorel.dll: the portable steps of
// wic_registration.h against the real registry, with the decoder's
// REGISTRY 104 as the script.  Windows only.
#include <windows.h>

#include "com/object.h"
#include "com/script_resource.h"
#include "regscript/win32_registry.h"
#include "tamsorel_version.h"
#include "wic/wic_decoder.h"
#include "wic/wic_registration.h"

namespace tamsorel {

namespace {

#define TAMSOREL_WIDE_TEXT(text) L##text
#define TAMSOREL_WIDE(text) TAMSOREL_WIDE_TEXT(text)

constexpr UINT kScriptId = 104;

// REGISTRY 104 of this module, with the version it writes into the class.
class ResourceScript final : public WicRegistryScript {
 public:
  HRESULT Run(bool registerMode) override {
    const ReplacementPair pairs[] = {{L"VERSION", TAMSOREL_WIDE(TAMSOREL_VERSION_TEXT)}, {nullptr, nullptr}};
    return RunScriptResource(kScriptId, registerMode ? TRUE : FALSE, pairs);
  }
};

}  // namespace

HRESULT UpdateWicDecoderRegistry(BOOL doRegister) {
  return Guarded([&] {
    Win32Registry registry;
    ResourceScript script;
    return doRegister ? RegisterWicDecoder(registry, script) : UnregisterWicDecoder(registry, script);
  });
}

}  // namespace tamsorel
