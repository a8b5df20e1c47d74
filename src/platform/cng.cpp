#include "platform/cng.h"

#include <string>

#include "platform/system_library.h"
#include "support/format.h"
#include "support/hex.h"

namespace kavrel {
namespace {

template <class Fn>
void look_up(const UniqueModule& module, const char* name, Fn& out, std::string& missing) {
  out = module_export<Fn>(module, name);
  if (!out && missing.empty()) missing = name;
}

struct LoadedCng {
  CngApi api;
  std::optional<Error> failure;

  LoadedCng() {
    Result<UniqueModule> module = load_system_library(L"bcrypt.dll");
    if (!module) {
      failure = std::move(module).error().context("加载 bcrypt.dll 失败");
      return;
    }
    api.module = std::move(*module);
    std::string missing;
    const UniqueModule& m = api.module;
    look_up(m, "BCryptOpenAlgorithmProvider", api.open_algorithm_provider, missing);
    look_up(m, "BCryptCloseAlgorithmProvider", api.close_algorithm_provider, missing);
    look_up(m, "BCryptCreateHash", api.create_hash, missing);
    look_up(m, "BCryptHashData", api.hash_data, missing);
    look_up(m, "BCryptFinishHash", api.finish_hash, missing);
    look_up(m, "BCryptDestroyHash", api.destroy_hash, missing);
    look_up(m, "BCryptImportKeyPair", api.import_key_pair, missing);
    look_up(m, "BCryptExportKey", api.export_key, missing);
    look_up(m, "BCryptGenerateKeyPair", api.generate_key_pair, missing);
    look_up(m, "BCryptFinalizeKeyPair", api.finalize_key_pair, missing);
    look_up(m, "BCryptDestroyKey", api.destroy_key, missing);
    look_up(m, "BCryptVerifySignature", api.verify_signature, missing);
    look_up(m, "BCryptSignHash", api.sign_hash, missing);
    if (!missing.empty()) failure = Error(format("bcrypt.dll 缺少 {}", missing));
  }
};

}  // namespace

Result<const CngApi*> cng_api() {
  static const LoadedCng loaded;
  if (loaded.failure) return *loaded.failure;
  return &loaded.api;
}

Error cng_error(std::string_view what, NTSTATUS status) {
  return Error(format("{}失败 (NTSTATUS 0x{})", what,
                      to_hex(static_cast<std::uint32_t>(status), HexLetters::upper, 8)));
}

Result<CngAlgorithm> open_cng_algorithm(const CngApi* api, const wchar_t* algorithm) {
  BCRYPT_ALG_HANDLE h = nullptr;
  const NTSTATUS status = api->open_algorithm_provider(&h, algorithm, nullptr, 0);
  if (status < 0) return cng_error("打开系统加密算法", status);
  return CngAlgorithm(api, h);
}

}  // namespace kavrel
