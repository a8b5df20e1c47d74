/*
 * Resolves the bcrypt.dll functions into one table that lives as long as the process and hands out
 * a pointer to it. Callers get that pointer from cng_api first and pass it to open_cng_algorithm,
 * whose result keeps it for the closing call.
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
  // When set, the table is incomplete or empty and cng_api returns this error instead of the
  // pointer.
  std::optional<Error> failure;

  LoadedCng() {
    Result<UniqueModule> module = load_system_library(L"bcrypt.dll");
    if (!module) {
      failure = module.take_error().context("加载 bcrypt.dll 失败");
      return;
    }
    api.module = std::move(*module);
    // Shared by all the lookups and tested once after the last, so that one check covers the whole
    // table.
    std::string missing;
    const UniqueModule& m = api.module;
    look_up_export(m, "BCryptOpenAlgorithmProvider", api.open_algorithm_provider, missing);
    look_up_export(m, "BCryptCloseAlgorithmProvider", api.close_algorithm_provider, missing);
    look_up_export(m, "BCryptCreateHash", api.create_hash, missing);
    look_up_export(m, "BCryptHashData", api.hash_data, missing);
    look_up_export(m, "BCryptFinishHash", api.finish_hash, missing);
    look_up_export(m, "BCryptDestroyHash", api.destroy_hash, missing);
    look_up_export(m, "BCryptImportKeyPair", api.import_key_pair, missing);
    look_up_export(m, "BCryptExportKey", api.export_key, missing);
    look_up_export(m, "BCryptGenerateKeyPair", api.generate_key_pair, missing);
    look_up_export(m, "BCryptFinalizeKeyPair", api.finalize_key_pair, missing);
    look_up_export(m, "BCryptDestroyKey", api.destroy_key, missing);
    look_up_export(m, "BCryptVerifySignature", api.verify_signature, missing);
    look_up_export(m, "BCryptSignHash", api.sign_hash, missing);
    if (!missing.empty()) failure = Error(format("bcrypt.dll 缺少 {}", missing));
  }
};

}  // namespace

Result<const CngApi*> cng_api() {
  // A local static is initialised once, even when threads race to the first call. A failure is
  // kept too: later calls get the same error without another attempt to load.
  static const LoadedCng loaded;
  if (loaded.failure) return *loaded.failure;
  return &loaded.api;
}

Error cng_error(std::string_view what, NTSTATUS status) {
  // The cast to unsigned gives the usual eight-digit form: -1073741811 is shown as C000000D.
  return Error(format("{}失败 (NTSTATUS 0x{})", what,
                      to_hex(static_cast<std::uint32_t>(status), HexLetters::Upper, 8)));
}

Result<CngAlgorithm> open_cng_algorithm(const CngApi* api, const wchar_t* algorithm) {
  BCRYPT_ALG_HANDLE h = nullptr;
  const NTSTATUS status = api->open_algorithm_provider(&h, algorithm, nullptr, 0);
  // Negative NTSTATUS values are warnings and errors; zero and above count as success.
  if (status < 0) return cng_error("打开系统加密算法", status);
  return CngAlgorithm(h, {api});
}

}  // namespace kavrel
