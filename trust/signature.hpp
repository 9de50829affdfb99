// The signature check of published documents: a detached Ed25519 signature
// over the document's exact bytes, against the deployment's public key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

// The verdict of the check, as the trust policy of the signed fetch takes
// it: true when the document may be used as far as its signature goes.
// Reads SIGNING_PUBLIC_KEY, SIGNING_NEXT_PUBLIC_KEY (a signature under
// either key verifies) and REQUIRE_SIGNATURE. Never throws.
bool verify_manifest_signature(std::string_view manifest_bytes,
                               std::optional<std::string_view> signature_hex);

// The same check with the key and the policy given.
bool verify_signature(std::string_view manifest_bytes, std::optional<std::string_view> signature_hex,
                      std::string_view public_key_hex, bool require_signature);

// Byte pairs of hexadecimal digits, with ASCII white space allowed before,
// between and after pairs but never inside one. Nothing on bad hexadecimal.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// `text` (UTF-8) without the Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace updater
