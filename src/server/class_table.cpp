/*
 * Maps each class ID the server offers to the function that creates its instances and to the
 * function that updates its registration. GetClassObject finds the requested class by a linear
 * search of that table.
 */
#include "server/class_table.h"

#include <iterator>

#include "Tamsorel_h.h"
#include "preview/preview_handler.h"
#include "properties/property_store.h"
#include "thumbnail/quorrel.h"
#include "thumbnail_provider/thumbnail_provider.h"
#include "wic/wic_decoder.h"

namespace tamsorel {

// Registry scripts: REGISTRY 102 (thumbnails), 120 (details), 103 (preview),
// 104 (the WIC decoder), 105 (the thumbnail provider).
const ClassEntry kClasses[] = {
    {&CLSID_Quorrel, &CreateQuorrel, &UpdateQuorrelRegistry},
    {&CLSID_SpriteProperties, &CreateSpriteProperties, &UpdateSpritePropertiesRegistry},
    {&CLSID_TamsorelPreview, &CreatePreviewHandler, &UpdatePreviewRegistry},
    {&CLSID_TamsorelWicDecoder, &CreateWicDecoder, &UpdateWicDecoderRegistry},
    {&CLSID_TamsorelThumbnailProvider, &CreateThumbnailProvider, &UpdateThumbnailProviderRegistry},
};
const size_t kClassCount = std::size(kClasses);

HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  for (const ClassEntry& entry : kClasses) {
    // A match passes the entry's create function to ClassFactory::Create, which answers the
    // requested interface. A class ID that is not in the table gets CLASS_E_CLASSNOTAVAILABLE,
    // with *ppv left null.
    if (IsEqualCLSID(*entry.clsid, rclsid)) return ClassFactory::Create(nullptr, riid, ppv, entry.createInstance);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace tamsorel
