#include "engine/tls_diagnosis_win.hpp"

#include <windows.h>
// After windows.h, which they build on.
#include <wincrypt.h>
#include <winhttp.h>

namespace updater::http_detail {

unsigned long certificate_refusal_flags(const _CERT_CONTEXT* certificate, const std::wstring& host) {
  DWORD flags = 0;
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &chain_para, 0,
                               nullptr, &chain) ||
      chain == nullptr) {
    return 0;
  }
  // The chain's own verdict first: not every TLS server policy counts a
  // chain that reaches no root of the store (Wine's does not).
  const DWORD chain_status = chain->TrustStatus.dwErrorStatus;
  if (chain_status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC)) {
    flags |= WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
  }
  if (chain_status & CERT_TRUST_IS_NOT_TIME_VALID) flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
  if (chain_status & CERT_TRUST_IS_REVOKED) flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED;
  if (chain_status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)
    flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE;
  if (chain_status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) flags |= WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
    switch (static_cast<HRESULT>(status.dwError)) {
      case S_OK:
        break;
      case CERT_E_UNTRUSTEDROOT:
      case CERT_E_CHAINING:
      case TRUST_E_CERT_SIGNATURE:
        flags |= WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
        break;
      case CERT_E_CN_NO_MATCH:
        flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
        break;
      case CERT_E_EXPIRED:
        flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
        break;
      case CRYPT_E_REVOKED:
        flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED;
        break;
      case CERT_E_WRONG_USAGE:
        flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE;
        break;
      case CRYPT_E_NO_REVOCATION_CHECK:
      case CRYPT_E_REVOCATION_OFFLINE:
        flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED;
        break;
      default:
        if (flags == 0) flags = WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
        break;
    }
  }
  CertFreeCertificateChain(chain);
  return flags;
}

}  // namespace updater::http_detail
