#include "tests/support/test_server.hpp"

#ifndef _WIN32
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "tests/support/temp_dir.hpp"

namespace updater::test {

namespace {

bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

#ifndef _WIN32
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

EVP_PKEY* make_key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  require(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, value);
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, signed by `issuer_key`; a
// null `issuer` makes it self-signed.
X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, long serial) {
  X509* cert = X509_new();
  require(cert != nullptr, "allocation");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60 * 60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

void sign(X509* cert, EVP_PKEY* issuer_key) {
  require(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "signing");
}

// The certificate authority of one test program: made on first use, its
// certificate kept in a PEM file for the client under test.
struct Authority {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  TempDir folder;
  std::string pem_path;
  long next_serial = 2;
  std::mutex mutex;

  Authority() {
    key = make_key();
    cert = make_certificate(key, "Updater Test Authority", nullptr, 1);
    add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, cert, NID_subject_key_identifier, "hash");
    sign(cert, key);
    pem_path = folder.file("test-ca.pem").string();
    FILE* out = std::fopen(pem_path.c_str(), "wb");
    require(out != nullptr, "writing the PEM file");
    const bool written = PEM_write_X509(out, cert) == 1;
    require(std::fclose(out) == 0 && written, "writing the PEM file");
  }
  ~Authority() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  X509* issue(EVP_PKEY* server_key, const std::vector<std::string>& names) {
    std::lock_guard lock(mutex);
    X509* server = make_certificate(server_key, "Updater Test Server", cert, next_serial++);
    add_extension(server, cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server, cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(server, cert, NID_ext_key_usage, "serverAuth");
    add_extension(server, cert, NID_subject_key_identifier, "hash");
    add_extension(server, cert, NID_authority_key_identifier, "keyid:always");
    std::string alt_names;
    for (const auto& entry : names) alt_names += (alt_names.empty() ? "" : ",") + entry;
    if (!alt_names.empty()) add_extension(server, cert, NID_subject_alt_name, alt_names.c_str());
    sign(server, key);
    return server;
  }
};

Authority& authority() {
  static Authority instance;
  return instance;
}
#endif

}  // namespace

std::string ReceivedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return "";
}

std::size_t ReceivedRequest::count(const std::string& name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); }));
}

#ifdef _WIN32
std::string TestServer::ca_file() {
  throw std::runtime_error("test server: no certificate authority on Windows");
}

TestServer::TestServer(Transport transport, std::vector<std::string>) : transport_(transport) {
  if (transport == Transport::Tls) throw std::runtime_error("test server: no TLS server on Windows");
  server_ = std::make_unique<MiniHttpServer>(
      [this](const HttpRequest& request, HttpResponse& response) { answer(request, response); });
  port_ = server_->port();
}

TestServer::~TestServer() { server_.reset(); }
#else
std::string TestServer::ca_file() { return authority().pem_path; }

TestServer::TestServer(Transport transport, std::vector<std::string> names) : transport_(transport) {
  if (transport == Transport::Tls) {
    EVP_PKEY* key = make_key();
    X509* cert = authority().issue(key, names);
    server_ = std::make_unique<httplib::SSLServer>(cert, key);
    // The server context holds its own references.
    X509_free(cert);
    EVP_PKEY_free(key);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("test server: cannot set up");
  const auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
    answer(request, response);
  };
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  server_->Put(".*", dispatch);
  server_->Delete(".*", dispatch);
  server_->Options(".*", dispatch);
  server_->Patch(".*", dispatch);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind to 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() has no effect before the loop runs; wait for it, so that the
  // destructor always ends it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}
#endif

std::string TestServer::url() const {
  return (transport_ == Transport::Tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) +
         "/";
}

void TestServer::serve(const std::string& path, std::string body, int status) {
  handle(path, [body = std::move(body), status](const HttpRequest&, HttpResponse& response) {
    response.status = status;
    response.set_content(body, "application/octet-stream");
  });
}

void TestServer::redirect(const std::string& path, std::string location, int status) {
  handle(path, [location = std::move(location), status](const HttpRequest&, HttpResponse& response) {
    response.status = status;
    response.set_header("Location", location);
  });
}

void TestServer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  for (auto& route : routes_) {
    if (route.first == path) {
      route.second = std::move(handler);
      return;
    }
  }
  routes_.emplace_back(path, std::move(handler));
}

std::vector<ReceivedRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestServer::answer(const HttpRequest& request, HttpResponse& response) {
  ReceivedRequest received{request.method, request.target, request.version, {}};
  for (const auto& [name, value] : request.headers) {
    // The parser adds the peer's address as headers of its own.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
      continue;
    received.headers.emplace_back(name, value);
  }
  const std::string path = request.target.substr(0, request.target.find('?'));
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(received));
    for (const auto& route : routes_) {
      if (route.first == path) handler = route.second;
    }
  }
  if (handler) {
    handler(request, response);
  } else {
    response.status = 404;
    response.set_content("Not Found", "text/plain");
  }
}

}  // namespace updater::test
