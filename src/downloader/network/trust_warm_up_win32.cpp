#include "downloader/network/trust_warm_up_win32.h"

#include <windows.h>
#include <wincrypt.h>

#include <optional>

#include "downloader/network/url.h"
#include "platform/system_library.h"
#include "support/unique_resource.h"

namespace kavrel {
namespace {

// Filled by name from crypt32.dll at run time; the pointers may be called only while that module
// stays loaded.
struct TrustApi {
  decltype(&::CertOpenStore) open_store = nullptr;
  decltype(&::CertCloseStore) close_store = nullptr;
  decltype(&::CertEnumCertificatesInStore) enum_certificates = nullptr;
  decltype(&::CertFreeCertificateContext) free_certificate = nullptr;
  decltype(&::CertGetCertificateChain) get_chain = nullptr;
  decltype(&::CertFreeCertificateChain) free_chain = nullptr;
};

// A close looked up in crypt32, which stays loaded while the warm-up runs.
template <class Fn>
struct CloseThrough {
  Fn close = nullptr;
  template <class T>
  void operator()(T value) const noexcept {
    close(value);
  }
};
struct CloseStore {
  decltype(&::CertCloseStore) close = nullptr;
  void operator()(HCERTSTORE store) const noexcept { close(store, 0); }
};
using Certificate = UniqueResource<PCCERT_CONTEXT, CloseThrough<decltype(&::CertFreeCertificateContext)>>;
using CertificateChain = UniqueResource<PCCERT_CHAIN_CONTEXT, CloseThrough<decltype(&::CertFreeCertificateChain)>>;
using CertificateStore = UniqueResource<HCERTSTORE, CloseStore>;

bool build_one_chain(const TrustApi& api, HCERTSTORE root) {
  const Certificate certificate(api.enum_certificates(root, nullptr), {api.free_certificate});
  if (!certificate) return false;
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  CertificateChain chain(nullptr, {api.free_chain});
  // Only what is on this machine: no retrieval of certificates, lists or root updates.
  const DWORD flags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE;
  return api.get_chain(nullptr, certificate.get(), nullptr, nullptr, &para, flags, nullptr, chain.put()) != FALSE;
}

// The warm-up itself, on the calling thread: opens the current user's root store and builds a
// chain for one of its certificates without any network retrieval. Whether both succeeded.
bool warm_up_trust() {
  TrustApi api;
  Result<SystemExports> crypt32 = load_system_exports(L"crypt32.dll", {
      {"CertOpenStore", api.open_store},
      {"CertCloseStore", api.close_store},
      {"CertEnumCertificatesInStore", api.enum_certificates},
      {"CertFreeCertificateContext", api.free_certificate},
      {"CertGetCertificateChain", api.get_chain},
      {"CertFreeCertificateChain", api.free_chain},
  });
  if (!crypt32 || crypt32->missing) return false;
  const CertificateStore root(api.open_store(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                             CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"ROOT"),
                              {api.close_store});
  if (!root) return false;
  return build_one_chain(api, root.get());
}

}  // namespace

TrustWarmUp TrustWarmUp::start_for(std::string_view game_url) {
  TrustWarmUp warm_up;
  const std::optional<Url> url = parse_url(game_url);
  if (!url || url->scheme() != "https") return warm_up;
  auto state = std::make_unique<State>();
  Result<JoinedThread> started = start_joined_thread([raw = state.get()] { raw->warmed = warm_up_trust(); });
  if (!started) return warm_up;  // nothing lost: the first handshake does the same work
  state->thread = std::move(*started);
  warm_up.state_ = std::move(state);
  return warm_up;
}

// Destroying a std::thread that is still joinable ends the process, so the join has to come first.
TrustWarmUp::~TrustWarmUp() { wait(); }

bool TrustWarmUp::wait() {
  if (!state_) return false;
  const std::optional<Error> escaped = state_->thread.join();
  return !escaped && state_->warmed;
}

}  // namespace kavrel
