// A streaming MD5 digest, fed in pieces and finished once as 32 lowercase
// hexadecimal digits: the digest of every file that a manifest lists. The
// system's digest computes it (platform/message_digest.hpp).
#pragma once

#include "platform/message_digest.hpp"

namespace updater {

class Md5 : public platform::MessageDigest {
 public:
  // Throws std::bad_alloc when the library cannot give a context.
  Md5() : MessageDigest(platform::DigestAlgorithm::md5) {}
};

}  // namespace updater
