// The signed fetch: a published document and its detached signature file,
// the trust policy applied to the pair, and only then the document parsed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/json.hpp"
#include "engine/http.hpp"

namespace updater {

// The largest document and signature file that a signed fetch reads; a
// longer body is an ordinary failure.
inline constexpr std::size_t max_document_size = 64u * 1024 * 1024;
inline constexpr std::size_t max_signature_file_size = 64u * 1024;

// Throws ManifestSecurityError for a refused document, an ordinary failure
// for anything else. An empty `filename` (a name that is not a text) fails
// as an ordinary failure. The value's shape is not checked.
ordered_json _fetch_verified_json(HttpClient& http, const std::string& base_url,
                                  const std::optional<std::string>& filename,
                                  const std::string& signature_filename);

// A document that the trust policy let through: its bytes exactly as
// received, and their JSON value.
struct VerifiedDocument {
  std::string bytes;
  ordered_json value;
};

// _fetch_verified_json, keeping the bytes too: a caller that must know how a
// number was written (an integer too large for 64 bits reads as a float)
// looks there.
VerifiedDocument _fetch_verified_document(HttpClient& http, const std::string& base_url,
                                          const std::optional<std::string>& filename,
                                          const std::string& signature_filename);

// A document and its signature text as the server gave them, before any
// check: the signature is empty when the server has no signature file.
struct SignedPair {
  std::string bytes;
  std::optional<std::string> signature;
};

// Steps 1 to 3 of the signed fetch: the document, then its signature file.
// Throws an ordinary failure when either cannot be read.
SignedPair _fetch_signed_pair(HttpClient& http, const std::string& base_url,
                              const std::optional<std::string>& filename,
                              const std::string& signature_filename);

// The trust policy for a document whose signature did not verify: throws
// ManifestSecurityError naming `document` unless signatures are not required.
void apply_trust_policy(const std::string& document);

// The game manifest of the client folder at `current_server_url`.
ordered_json _fetch_verified_manifest(HttpClient& http, const std::string& current_server_url);

}  // namespace updater
