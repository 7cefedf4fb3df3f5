// The thumbnail provider Explorer's thumbnail cache asks first (Windows
// Vista and later): IInitializeWithStream (the file, or any item, arrives
// as a stream, in the shell's isolated process by default) and
// IThumbnailProvider (frame 1 fitted into cx x cx as a 32-bit top-down DIB
// section, WTSAT_ARGB with straight alpha; fitted_thumbnail.h).  Windows
// only.
#pragma once

#include <windows.h>
#include <objbase.h>

#include "sprite/sprite_format.h"
#include "sprite/verdict.h"

namespace tamsorel {

// {FDCF6F2D-2E15-4F1B-B0EA-7110A07CD7A4}
extern const CLSID CLSID_TamsorelThumbnailProvider;
// IID_IThumbnailProvider, {E357FCCD-A995-4576-B01F-234630154E96}: the
// toolchain's uuid library does not carry it.  Also the name of the
// extensions' ShellEx binding.
extern const IID kIidThumbnailProvider;

// The core's statuses as the provider's results: the one table of this
// class.
HRESULT ThumbnailResult(Status status);

// The class entry's instance creator; no aggregation.
HRESULT CreateThumbnailProvider(IUnknown* outer, REFIID riid, void** ppv);
// The same with the host's limits in place of the defaults (tests).
HRESULT CreateThumbnailProviderWith(const SpriteLimits& limits, REFIID riid, void** ppv);

// The class entry's updateRegistry: REGISTRY 105, the class and the
// extensions' IThumbnailProvider bindings.
HRESULT UpdateThumbnailProviderRegistry(BOOL doRegister);

}  // namespace tamsorel
