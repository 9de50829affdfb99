#include "engine/tls_diagnosis_win.hpp"

#include <winsock2.h>
// After winsock2.h, which includes windows.h in its own way.
#include <wincrypt.h>
#include <winhttp.h>
#include <ws2tcpip.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <vector>

#include "platform/utf8.hpp"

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

namespace {

// A connected socket with send and receive bounded by `timeout`, or none.
SOCKET connect_to(const std::string& host, unsigned short port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return INVALID_SOCKET;
  SOCKET result = INVALID_SOCKET;
  const DWORD wait = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 1, 120000));
  for (addrinfo* a = found; a != nullptr && result == INVALID_SOCKET; a = a->ai_next) {
    SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
    if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
      result = s;
    } else {
      closesocket(s);
    }
  }
  freeaddrinfo(found);
  return result;
}

bool send_all(SOCKET s, const char* data, unsigned long size) {
  while (size > 0) {
    const int sent = send(s, data, static_cast<int>(size), 0);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<unsigned long>(sent);
  }
  return true;
}

}  // namespace

unsigned long diagnose_server_certificate(const std::string& host, unsigned short port,
                                          std::chrono::milliseconds timeout) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;
  DWORD flags = 0;
  SOCKET s = connect_to(host, port, timeout);
  if (s != INVALID_SOCKET) {
    SCHANNEL_CRED schannel{};
    schannel.dwVersion = SCHANNEL_CRED_VERSION;
    // The certificate is judged here, not by the handshake.
    schannel.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    CredHandle credentials;
    TimeStamp expiry;
    if (AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                  &schannel, nullptr, nullptr, &credentials, &expiry) == SEC_E_OK) {
      std::wstring target = platform::utf16_from_utf8_replacing(host);
      const DWORD wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                           ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
      CtxtHandle context;
      bool have_context = false;
      std::vector<char> received;
      SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
      // A handshake takes a few round trips; more means something is wrong.
      for (int round = 0; round < 32; ++round) {
        SecBuffer in[2] = {{static_cast<unsigned long>(received.size()), SECBUFFER_TOKEN, received.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
        unsigned long attributes = 0;
        status = InitializeSecurityContextW(
            &credentials, have_context ? &context : nullptr, have_context ? nullptr : target.data(), wanted,
            0, 0, have_context ? &in_desc : nullptr, 0, &context, &out_desc, &attributes, nullptr);
        have_context = have_context || status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK ||
                       status == SEC_E_INCOMPLETE_MESSAGE;
        if (out.pvBuffer != nullptr) {
          const bool sent = send_all(s, static_cast<const char*>(out.pvBuffer), out.cbBuffer);
          FreeContextBuffer(out.pvBuffer);
          if (!sent) break;
        }
        if (status == SEC_E_OK) break;
        if (status != SEC_I_CONTINUE_NEEDED && status != SEC_E_INCOMPLETE_MESSAGE) break;
        if (status == SEC_I_CONTINUE_NEEDED) {
          if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0 &&
              in[1].cbBuffer <= received.size()) {
            received.erase(received.begin(), received.end() - in[1].cbBuffer);
            continue;
          }
          received.clear();
        }
        char buffer[16384];
        const int got = recv(s, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received.insert(received.end(), buffer, buffer + got);
      }
      if (status == SEC_E_OK) {
        PCCERT_CONTEXT certificate = nullptr;
        if (QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) == SEC_E_OK &&
            certificate != nullptr) {
          flags = certificate_refusal_flags(certificate, target);
          CertFreeCertificateContext(certificate);
        }
      }
      if (have_context) DeleteSecurityContext(&context);
      FreeCredentialsHandle(&credentials);
    }
    closesocket(s);
  }
  WSACleanup();
  return flags;
}

}  // namespace updater::http_detail
