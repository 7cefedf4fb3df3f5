// A COM stream of the tests' own over bytes in memory: it states a name (or
// none), counts the bytes it delivers, and fails every read that would pass
// a given offset.  Windows only.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/win32_owner.h"

namespace testutil {

using tamsorel::ComRef;

class TestStream final : public IStream {
 public:
  TestStream(std::vector<uint8_t> bytes, std::wstring name, uint64_t failAt)
      : bytes_(std::move(bytes)), name_(std::move(name)), failAt_(failAt) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IStream) || IsEqualIID(riid, IID_ISequentialStream)) {
      *ppv = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE Read(void* target, ULONG count, ULONG* got) override {
    ULONG n = 0;
    if (position_ < bytes_.size())
      n = static_cast<ULONG>(std::min<uint64_t>(count, bytes_.size() - position_));
    if (position_ + count > failAt_) {
      if (got) *got = 0;
      return STG_E_READFAULT;
    }
    if (n > 0) std::memcpy(target, bytes_.data() + position_, n);
    position_ += n;
    bytesRead += n;
    if (got) *got = n;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* now) override {
    int64_t base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(position_)
                                                                             : static_cast<int64_t>(bytes_.size());
    if (base + move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<uint64_t>(base + move.QuadPart);
    if (now) now->QuadPart = position_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Revert() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD flags) override {
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = bytes_.size();
    if (!(flags & STATFLAG_NONAME) && !name_.empty()) {
      const size_t bytes = (name_.size() + 1) * sizeof(wchar_t);
      stat->pwcsName = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
      if (stat->pwcsName == nullptr) return E_OUTOFMEMORY;
      std::memcpy(stat->pwcsName, name_.c_str(), bytes);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

  uint64_t bytesRead = 0;

 private:
  LONG refs_ = 1;
  std::vector<uint8_t> bytes_;
  std::wstring name_;
  uint64_t failAt_;
  uint64_t position_ = 0;
};

inline ComRef<IStream> MakeTestStream(std::vector<uint8_t> bytes, const std::wstring& name, uint64_t failAt = UINT64_MAX,
                               TestStream** raw = nullptr) {
  ComRef<IStream> stream;
  auto* made = new TestStream(std::move(bytes), name, failAt);
  if (raw) *raw = made;
  *stream.outTyped() = made;
  return stream;
}

}  // namespace testutil
