#include "engine/signed_fetch.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "config/failure.hpp"
#include "config/json.hpp"
#include "engine/server.hpp"
#include "trust/errors.hpp"
#include "trust/signature.hpp"

namespace updater {

namespace {

// The body of `url`, read to at most `limit` bytes; a longer body fails.
std::string bounded_body(HttpClient& http, const std::string& url, std::size_t limit,
                         const std::string& what) {
  std::string body = http.get_body(url, http.timeouts().document, limit);
  if (body.size() > limit) {
    throw Failure(what + " is larger than " + std::to_string(limit) + " bytes");
  }
  return body;
}

}  // namespace

SignedPair _fetch_signed_pair(HttpClient& http, const std::string& base_url,
                              const std::optional<std::string>& filename,
                              const std::string& signature_filename) {
  if (!filename) throw Failure("The document's name is not a text, so it cannot be requested");
  const std::string& document = *filename;
  const std::string document_url = base_url + document;
  const std::string signature_url = base_url + signature_filename;

  SignedPair pair;
  pair.bytes = bounded_body(http, document_url, max_document_size, document);

  // A signature file that the server does not have (an error status, also at
  // the end of a redirect chain) means the document has no signature; any
  // other failure to read it ends the fetch.
  try {
    pair.signature =
        signature_text(bounded_body(http, signature_url, max_signature_file_size, signature_filename));
  } catch (const HttpStatusError&) {
    pair.signature.reset();
  }
  if (pair.signature && pair.signature->empty()) pair.signature.reset();
  return pair;
}

void apply_trust_policy(const std::string& document) {
  const Config& c = config();
  if (!c.SIGNING_PUBLIC_KEY.empty() && c.REQUIRE_SIGNATURE) {
    throw ManifestSecurityError(document +
                                ": signature verification failed - refusing to use it. The server may be "
                                "compromised, or the signing keys are out of sync.");
  }
  if (c.REQUIRE_SIGNATURE) {
    throw ManifestSecurityError("No SIGNING_PUBLIC_KEY configured but REQUIRE_SIGNATURE is True - refusing " +
                                document + ".");
  }
}

VerifiedDocument _fetch_verified_document(HttpClient& http, const std::string& base_url,
                                          const std::optional<std::string>& filename,
                                          const std::string& signature_filename) {
  SignedPair pair = _fetch_signed_pair(http, base_url, filename, signature_filename);
  if (!verify_manifest_signature(pair.bytes, pair.signature)) apply_trust_policy(*filename);
  ordered_json value = parse_named_document(pair.bytes, *filename);
  return {std::move(pair.bytes), std::move(value)};
}

ordered_json _fetch_verified_json(HttpClient& http, const std::string& base_url,
                                  const std::optional<std::string>& filename,
                                  const std::string& signature_filename) {
  return _fetch_verified_document(http, base_url, filename, signature_filename).value;
}

ordered_json _fetch_verified_manifest(HttpClient& http, const std::string& current_server_url) {
  const Config& c = config();
  return _fetch_verified_json(http, current_server_url, c.MANIFEST_FILENAME, c.SIGNATURE_FILENAME);
}

}  // namespace updater
