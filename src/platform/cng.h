// The system's cryptography (CNG, bcrypt.dll from System32): its functions, looked up once and
// kept for the process, and owners for its algorithm, key and hash handles.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <string_view>
#include <utility>

#include "platform/handle.h"
#include "support/error.h"

namespace kavrel {

struct CngApi {
  UniqueModule module;
  decltype(&BCryptOpenAlgorithmProvider) open_algorithm_provider = nullptr;
  decltype(&BCryptCloseAlgorithmProvider) close_algorithm_provider = nullptr;
  decltype(&BCryptCreateHash) create_hash = nullptr;
  decltype(&BCryptHashData) hash_data = nullptr;
  decltype(&BCryptFinishHash) finish_hash = nullptr;
  decltype(&BCryptDestroyHash) destroy_hash = nullptr;
  decltype(&BCryptImportKeyPair) import_key_pair = nullptr;
  decltype(&BCryptExportKey) export_key = nullptr;
  decltype(&BCryptGenerateKeyPair) generate_key_pair = nullptr;
  decltype(&BCryptFinalizeKeyPair) finalize_key_pair = nullptr;
  decltype(&BCryptDestroyKey) destroy_key = nullptr;
  decltype(&BCryptVerifySignature) verify_signature = nullptr;
  decltype(&BCryptSignHash) sign_hash = nullptr;
};

// Loaded on first use ("加载 bcrypt.dll 失败", "bcrypt.dll 缺少 {}").
Result<const CngApi*> cng_api();

// "{what}失败 (NTSTATUS 0x{status})".
Error cng_error(std::string_view what, NTSTATUS status);

// Owns one CNG handle, released through `Close`.
template <class Handle, void (*Close)(const CngApi*, Handle)>
class CngOwned {
 public:
  CngOwned() = default;
  CngOwned(const CngApi* api, Handle h) : api_(api), h_(h) {}
  CngOwned(const CngOwned&) = delete;
  CngOwned& operator=(const CngOwned&) = delete;
  CngOwned(CngOwned&& o) noexcept : api_(o.api_), h_(std::exchange(o.h_, nullptr)) {}
  CngOwned& operator=(CngOwned&& o) noexcept {
    if (this != &o) {
      reset();
      api_ = o.api_;
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~CngOwned() { reset(); }
  Handle get() const { return h_; }
  void reset() {
    if (h_) Close(api_, h_);
    h_ = nullptr;
  }

 private:
  const CngApi* api_ = nullptr;
  Handle h_ = nullptr;
};

inline void close_cng_algorithm(const CngApi* api, BCRYPT_ALG_HANDLE h) { api->close_algorithm_provider(h, 0); }
inline void destroy_cng_key(const CngApi* api, BCRYPT_KEY_HANDLE h) { api->destroy_key(h); }
inline void destroy_cng_hash(const CngApi* api, BCRYPT_HASH_HANDLE h) { api->destroy_hash(h); }

using CngAlgorithm = CngOwned<BCRYPT_ALG_HANDLE, close_cng_algorithm>;
using CngKey = CngOwned<BCRYPT_KEY_HANDLE, destroy_cng_key>;
using CngHash = CngOwned<BCRYPT_HASH_HANDLE, destroy_cng_hash>;

// Opens the provider of `algorithm` (BCRYPT_SHA256_ALGORITHM, BCRYPT_ECDSA_P256_ALGORITHM).
Result<CngAlgorithm> open_cng_algorithm(const CngApi* api, const wchar_t* algorithm);

}  // namespace kavrel
