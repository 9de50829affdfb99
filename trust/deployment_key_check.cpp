// The build's refusal of a deployment key that could never verify a
// document, or that would verify forgeries: a build of this file fails
// unless the deployment file's signing_keys.public (and signing_keys.next) is empty or 64
// hexadecimal digits of a key that ed25519_is_usable_public_key accepts. The run-time check refuses
// the same keys, every document with them; here the mistake shows before
// anything ships.
#include <string_view>

#include "config/deployment.hpp"
#include "trust/ed25519_point.hpp"

namespace updater {
namespace {

constexpr std::string_view deployment_key = deployment::signing_public_key;
constexpr std::string_view next_key = deployment::signing_next_public_key;

static_assert(
    deployment_key.empty() || ed25519_is_usable_public_key_hex(deployment_key),
    "deployment file: signing_keys.public must be empty or 64 hexadecimal digits of an Ed25519 public key of "
    "prime order (canonical, on the curve, not of small order, with no small-order component, x and y "
    "at least 2^192)");

// The key that takes over during a change of signing key is held to the
// same rule.
static_assert(
    next_key.empty() || ed25519_is_usable_public_key_hex(next_key),
    "deployment file: signing_keys.next must be empty or 64 hexadecimal digits of an Ed25519 public "
    "key of prime order (canonical, on the curve, not of small order, with no small-order component, "
    "x and y at least 2^192)");

}  // namespace
}  // namespace updater
