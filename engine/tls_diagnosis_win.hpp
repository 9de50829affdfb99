// Why a server's certificate is refused, where WinHTTP does not say: the
// causes as WinHTTP's secure-failure flags (WINHTTP_CALLBACK_STATUS_FLAG_*).
#pragma once

#include <chrono>
#include <string>

// wincrypt.h's certificate, named without the Windows headers: their order
// (winsock2.h before windows.h) is each source file's own.
struct _CERT_CONTEXT;

namespace updater::http_detail {

// The flags of the causes that the TLS server policy finds in `certificate`
// for `host`, its chain built from the system's store and the certificates
// that the server sent with it. 0 when it passes.
unsigned long certificate_refusal_flags(const _CERT_CONTEXT* certificate, const std::wstring& host);

// The server's certificate learnt from a TLS handshake of its own with
// host:port, which is closed as soon as the handshake ends: nothing but the
// handshake is sent. Then judged as above. 0 when the handshake cannot be
// made or the certificate passes.
unsigned long diagnose_server_certificate(const std::string& host, unsigned short port,
                                          std::chrono::milliseconds timeout);

}  // namespace updater::http_detail
