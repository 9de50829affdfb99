#include "platform/message_digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater::platform {
namespace {

struct Known {
  const char* name;
  DigestAlgorithm algorithm;
  std::string data;
  const char* digest;
};

std::string digest_of(DigestAlgorithm algorithm, std::string_view data, std::size_t piece) {
  MessageDigest digest(algorithm);
  for (std::size_t at = 0; at < data.size(); at += piece) digest.update(data.substr(at, piece));
  return digest.finish_hex();
}

class MessageDigestOfBytes : public testing::TestWithParam<Known> {};

// Pieces that end inside a block of 64 bytes, on its edge and across it:
// the library keeps the part of a block that is not yet full.
TEST_P(MessageDigestOfBytes, is_the_known_value_whatever_the_pieces) {
  const Known& known = GetParam();
  EXPECT_EQ(std::string(known.digest).size(), 2 * digest_size(known.algorithm));
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{63}, std::size_t{64},
                                  std::size_t{65}, std::size_t{4093}, known.data.size() + 1}) {
    EXPECT_EQ(digest_of(known.algorithm, known.data, piece), known.digest) << piece;
  }
}

// The test values of RFC 1321 and FIPS 180-2, and a zero byte inside.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageDigestOfBytes,
    testing::Values(Known{"md5_empty", DigestAlgorithm::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
                    Known{"md5_abc", DigestAlgorithm::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
                    Known{"md5_digits_80", DigestAlgorithm::md5,
                          "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                          "57edf4a22be3c955ac49da2e2107b67a"},
                    Known{"md5_a_million_times", DigestAlgorithm::md5, std::string(1'000'000, 'a'),
                          "7707d6ae4e027c70eea2a935c2296f21"},
                    Known{"md5_embedded_zero_bytes", DigestAlgorithm::md5, std::string("a\0b", 3),
                          "70350f6027bce3713f6b76473084309b"},
                    Known{"sha256_empty", DigestAlgorithm::sha256, "",
                          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                    Known{"sha256_abc", DigestAlgorithm::sha256, "abc",
                          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                    Known{"sha256_two_blocks", DigestAlgorithm::sha256,
                          "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                    Known{"sha256_a_million_times", DigestAlgorithm::sha256, std::string(1'000'000, 'a'),
                          "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
                    Known{"sha256_embedded_zero_byte", DigestAlgorithm::sha256, std::string("a\0b", 3),
                          "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"}),
    [](const testing::TestParamInfo<Known>& info) { return std::string(info.param.name); });

const char* const md5_of_abc = "900150983cd24fb0d6963f7d28e17f72";
const char* const sha256_of_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Each algorithm has its own provider and hash objects of its own size; a
// stream of one must never see the state of another.
TEST(MessageDigestStreams, of_both_algorithms_fed_in_turn_keep_apart) {
  std::vector<MessageDigest> streams;
  for (int i = 0; i < 3; ++i) {
    streams.emplace_back(DigestAlgorithm::sha256);
    streams.emplace_back(DigestAlgorithm::md5);
  }
  for (const std::string_view letter : {"a", "b", "c"}) {
    for (MessageDigest& stream : streams) stream.update(letter);
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    EXPECT_EQ(streams[i].finish_hex(), i % 2 == 0 ? sha256_of_abc : md5_of_abc) << i;
  }
}

TEST(MessageDigestStreams, a_moved_digest_carries_on_its_stream_and_its_algorithm) {
  MessageDigest first(DigestAlgorithm::md5);
  first.update("a");
  MessageDigest moved(std::move(first));
  moved.update("bc");
  EXPECT_EQ(moved.finish_hex(), md5_of_abc);

  // Assigned over a stream of the other algorithm, half fed.
  MessageDigest target(DigestAlgorithm::md5);
  target.update("something else");
  MessageDigest source(DigestAlgorithm::sha256);
  source.update("ab");
  target = std::move(source);
  target.update("c");
  EXPECT_EQ(target.finish_hex(), sha256_of_abc);
}

}  // namespace
}  // namespace updater::platform
