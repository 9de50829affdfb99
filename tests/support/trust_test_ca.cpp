// trust_test_ca add|remove FILE: puts the DER certificate in FILE into the
// machine's ROOT certificate store, or takes it out again. The Windows
// HTTP tests run between the two, under Wine, and trust the TLS fixture's
// test authority through the store as the product trusts real roots.
#include <windows.h>
// after windows.h, which it needs
#include <wincrypt.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_read.hpp"

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "trust_test_ca: %s (error %lu)\n", what, GetLastError());
  return 1;
}

int add(const std::vector<unsigned char>& der) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (store == nullptr) return fail("cannot open the ROOT store");
  const BOOL added =
      CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                       CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  return added ? 0 : fail("cannot add the certificate");
}

int remove(const std::vector<unsigned char>& der) {
  // The store behind the logical ROOT store: taking a certificate out of
  // the logical one reports success and keeps it.
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (store == nullptr) return fail("cannot open the ROOT store");
  PCCERT_CONTEXT certificate =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (certificate == nullptr) {
    CertCloseStore(store, 0);
    return fail("not a DER certificate");
  }
  int status = 0;
  while (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                           certificate, nullptr)) {
    // Frees `found`, also when it fails.
    if (!CertDeleteCertificateFromStore(found)) {
      status = fail("cannot remove the certificate");
      break;
    }
  }
  CertFreeCertificateContext(certificate);
  CertCloseStore(store, 0);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string action = argc == 3 ? argv[1] : "";
  if (action != "add" && action != "remove") {
    std::fprintf(stderr, "usage: trust_test_ca add|remove CERTIFICATE.der\n");
    return 2;
  }
  const std::optional<std::string> bytes = updater::platform::read_regular_file(argv[2]);
  if (!bytes) return fail("cannot read the certificate");
  if (bytes->empty()) return fail("empty certificate file");
  const std::vector<unsigned char> der(bytes->begin(), bytes->end());
  return action == "add" ? add(der) : remove(der);
}
