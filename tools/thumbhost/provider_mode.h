// thumbhost --provider: a thumbnail asked as Explorer's thumbnail cache asks
// it.  The provider is found through the extension's ShellEx binding
// {E357FCCD-A995-4576-B01F-234630154E96}, created in process, initialised
// with a stream (on the file, or with --memory a nameless memory stream of
// the file's bytes, as for items without a path), asked GetThumbnail(cx),
// and its 32-bit bitmap written as an RGBA PNG, alpha as the provider gave
// it (straight), or with --checkerboard laid over a grey checkerboard.
#pragma once

#include <windows.h>

namespace thumbhost {

struct ProviderRequest {
  const wchar_t* sprite = nullptr;
  const wchar_t* output = nullptr;
  UINT cx = 256;
  bool memoryStream = false;
  bool checkerboard = false;
};

// The exit status: 0 written, 1 failed (one line on stderr says why).  One
// line on stdout gives every call's result.
int RunProvider(const ProviderRequest& request);

}  // namespace thumbhost
