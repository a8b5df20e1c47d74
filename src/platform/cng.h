// The system's cryptography (CNG, bcrypt.dll from System32): its functions, looked up once and
// kept for the process, and owners for its algorithm, key and hash handles.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <string_view>

#include "platform/handle.h"
#include "support/error.h"
#include "support/unique_resource.h"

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

// The close call of a CNG handle, through the API it was made with.
template <auto close>
struct CngClose {
  const CngApi* api = nullptr;
  template <class Handle>
  void operator()(Handle h) const noexcept {
    close(api, h);
  }
};

inline void close_cng_algorithm(const CngApi* api, BCRYPT_ALG_HANDLE h) { api->close_algorithm_provider(h, 0); }
inline void destroy_cng_key(const CngApi* api, BCRYPT_KEY_HANDLE h) { api->destroy_key(h); }
inline void destroy_cng_hash(const CngApi* api, BCRYPT_HASH_HANDLE h) { api->destroy_hash(h); }

using CngAlgorithm = UniqueResource<BCRYPT_ALG_HANDLE, CngClose<close_cng_algorithm>>;
using CngKey = UniqueResource<BCRYPT_KEY_HANDLE, CngClose<destroy_cng_key>>;
using CngHash = UniqueResource<BCRYPT_HASH_HANDLE, CngClose<destroy_cng_hash>>;

// Opens the provider of `algorithm` (BCRYPT_SHA256_ALGORITHM, BCRYPT_ECDSA_P256_ALGORITHM).
Result<CngAlgorithm> open_cng_algorithm(const CngApi* api, const wchar_t* algorithm);

}  // namespace kavrel
