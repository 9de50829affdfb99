// Why a server's certificate is refused, where WinHTTP's status callback
// does not say: the causes that the certificate of the request itself shows,
// as WinHTTP's secure-failure flags (WINHTTP_CALLBACK_STATUS_FLAG_*).
#pragma once

#include <string>

// wincrypt.h's certificate, named without the Windows headers: their order
// (winsock2.h before windows.h) is each source file's own.
struct _CERT_CONTEXT;

namespace updater::http_detail {

// The flags of the causes that the TLS server policy finds in `certificate`
// for `host`, its chain built from the system's store and the certificates
// that the server sent with it. 0 when it passes.
unsigned long certificate_refusal_flags(const _CERT_CONTEXT* certificate, const std::wstring& host);

}  // namespace updater::http_detail
