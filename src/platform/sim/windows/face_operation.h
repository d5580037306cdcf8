// The desktop's Windows face's asynchronous operation over the model's, shared by the sessions'
// and the streams' files; each defines the ToAbi of the results whose face types it holds.
// Completes on the model's thread; called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "platform/media_sessions.h"
#include "platform/sim/windows/face_object.h"

namespace carvox::sim::face {

// Internal to each file that includes it, as it was within one file.
namespace {

using rt::AbiBool;
using rt::AsyncIids;
using rt::SameIid;

constexpr HRESULT kIllegalDelegateAssignment =
    static_cast<HRESULT>(platform::kErrorIllegalDelegateAssignment);

template <class T, class Abi>
class Operation final : public RtObject<rt::IAsyncOperation<Abi>, rt::IAsyncInfo> {
 public:
  explicit Operation(platform::AsyncOperationPtr<T> model) : model_(std::move(model)) {}

  HRESULT STDMETHODCALLTYPE put_Completed(rt::IAsyncOperationCompletedHandler<Abi>* h) override {
    if (h == nullptr) return E_POINTER;
    {
      std::lock_guard guard(lock_);
      if (handler_given_) return kIllegalDelegateAssignment;
      handler_given_ = true;
    }
    // The handler and this operation stay alive until the handler has run, as the system's do;
    // an operation that has ended already runs it before this call returns.
    auto handler = std::make_shared<ForeignObject>(h);
    this->AddRef();
    HRESULT hr = Guard([&] {
      model_->OnCompleted([this, handler]() mutable {
        if (IUnknown* live = handler->Callable())
          static_cast<rt::IAsyncOperationCompletedHandler<Abi>*>(live)->Invoke(this, StatusNow());
        handler.reset();
        this->Release();
      });
    });
    if (FAILED(hr)) this->Release();  // the model never took the handler
    return hr;
  }
  HRESULT STDMETHODCALLTYPE get_Completed(rt::IAsyncOperationCompletedHandler<Abi>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetResults(Abi* results) override {
    if (results == nullptr) return E_POINTER;
    return Guard([&] { *results = ToAbi(model_->GetResults()); });
  }

  HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) override {
    if (id == nullptr) return E_POINTER;
    *id = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Status(INT32* status) override {
    if (status == nullptr) return E_POINTER;
    return Guard([&] { *status = StatusNow(); });
  }
  HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) override {
    if (code == nullptr) return E_POINTER;
    return Guard([&] {
      *code = model_->Status() == platform::AsyncStatus::kError
                  ? static_cast<HRESULT>(model_->ErrorCode())
                  : S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE Cancel() override {
    this->AddRef();
    auto cancel = [this] {
      Guard([&] { model_->Cancel(); });
      this->Release();
    };
    if (!DeferCancel(cancel)) cancel();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

 private:
  INT32 StatusNow() { return static_cast<INT32>(model_->Status()); }
  HRESULT Find(REFIID iid, void** out) override {
    if (IsBase(iid) || SameIid(iid, AsyncIids<Abi>::kOperation))
      *out = static_cast<rt::IAsyncOperation<Abi>*>(this);
    else if (SameIid(iid, rt::kAsyncInfoIid))
      *out = static_cast<rt::IAsyncInfo*>(this);
    return S_OK;
  }

  static AbiBool ToAbi(bool value) { return value ? 1 : 0; }
  static UINT32 ToAbi(uint32_t value) { return value; }
  static rt::ISessionManager* ToAbi(platform::SessionManagerPtr manager);
  static rt::IMediaProperties* ToAbi(platform::MediaPropertiesPtr properties);
  static rt::IRandomAccessStreamWithContentType* ToAbi(platform::RandomAccessStreamPtr stream);

  platform::AsyncOperationPtr<T> model_;
  std::mutex lock_;
  bool handler_given_ = false;
};

template <class T, class Abi>
rt::IAsyncOperation<Abi>* NewOperation(platform::AsyncOperationPtr<T> model) {
  return new Operation<T, Abi>(std::move(model));
}

}  // namespace
}  // namespace carvox::sim::face
