/*
 * Resolves the bcrypt.dll functions into one table shared by the process. The first cng_api() call
 * builds it; a failure is stored and returned again by later calls, with no second attempt. An
 * algorithm opened through the table keeps a pointer to it for its own close call.
 */
#include "platform/cng.h"

#include <string>

#include "platform/system_library.h"
#include "support/format.h"
#include "support/hex.h"

namespace kavrel {
namespace {

struct LoadedCng {
  CngApi api;
  std::optional<Error> failure;

  LoadedCng() {
    Result<SystemExports> bcrypt = load_system_exports(L"bcrypt.dll", {
        {"BCryptOpenAlgorithmProvider", api.open_algorithm_provider},
        {"BCryptCloseAlgorithmProvider", api.close_algorithm_provider},
        {"BCryptCreateHash", api.create_hash},
        {"BCryptHashData", api.hash_data},
        {"BCryptFinishHash", api.finish_hash},
        {"BCryptDestroyHash", api.destroy_hash},
        {"BCryptImportKeyPair", api.import_key_pair},
        {"BCryptExportKey", api.export_key},
        {"BCryptGenerateKeyPair", api.generate_key_pair},
        {"BCryptFinalizeKeyPair", api.finalize_key_pair},
        {"BCryptDestroyKey", api.destroy_key},
        {"BCryptVerifySignature", api.verify_signature},
        {"BCryptSignHash", api.sign_hash},
    });
    if (!bcrypt) {
      failure = bcrypt.take_error();
      return;
    }
    // The function pointers are valid only while the DLL stays loaded, so the table that holds
    // them owns the module too.
    api.module = std::move(bcrypt->module);
    if (bcrypt->missing) failure = Error(format("bcrypt.dll 缺少 {}", bcrypt->missing));
  }
};

}  // namespace

Result<const CngApi*> cng_api() {
  static const LoadedCng loaded;
  if (loaded.failure) return *loaded.failure;
  return &loaded.api;
}

Error cng_error(std::string_view what, NTSTATUS status) {
  // The cast keeps the bits of a negative status: -1073741790 becomes C0000022.
  return Error(format("{}失败 (NTSTATUS 0x{})", what,
                      to_hex(static_cast<std::uint32_t>(status), HexLetters::Upper, 8)));
}

Result<CngAlgorithm> open_cng_algorithm(const CngApi* api, const wchar_t* algorithm) {
  BCRYPT_ALG_HANDLE h = nullptr;
  const NTSTATUS status = api->open_algorithm_provider(&h, algorithm, nullptr, 0);
  // Only negative NTSTATUS values are refused; zero and positive ones count as success.
  if (status < 0) return cng_error("打开系统加密算法", status);
  return CngAlgorithm(h, {api});
}

}  // namespace kavrel
