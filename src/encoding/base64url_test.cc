// SPDX-License-Identifier: Apache-2.0
#include "encoding/base64url.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

namespace orvane {
namespace {

struct Base64Case {
  const char* name;
  Bytes bytes;
  const char* text;
};

// Lengths 0 to 4 cover each remainder modulo 3. "-_8" is 0xfb 0xff split into sextets 62, 63 and
// 60, which only the url alphabet writes as "-" and "_".
const Base64Case kEncodings[] = {
    {"empty", {}, ""},
    {"one zero byte", {0x00}, "AA"},
    {"two bytes need both url characters", {0xfb, 0xff}, "-_8"},
    {"ab", {'a', 'b'}, "YWI"},
    {"abc needs no padding", {'a', 'b', 'c'}, "YWJj"},
    {"RFC 4648 foobar", {'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
    {"all ones", {0xff, 0xff, 0xff, 0xff}, "_____w"},
};

TEST(Base64urlTest, EncodesWithoutPaddingAndDecodesBack) {
  for (const auto& c : kEncodings) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64urlEncodedString(c.bytes), c.text);
    EXPECT_EQ(base64urlDecoded(c.text), c.bytes);
  }
}

// "YQ=" has one of the two "=" a full pad would have, and still decodes to "a".
TEST(Base64urlTest, AcceptsStandardAlphabetAndPresentPadding) {
  const struct {
    const char* text;
    Bytes bytes;
  } cases[] = {
      {"+/8=", {0xfb, 0xff}}, {"-_8", {0xfb, 0xff}}, {"YQ==", {'a'}},
      {"YQ=", {'a'}},         {"YQ", {'a'}},         {"YWI=", {'a', 'b'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64urlDecoded(c.text), c.bytes);
  }
}

TEST(Base64urlTest, RefusesTextThatIsNotBase64) {
  // "Y===", "YQ===" and "YWJj=" put "=" where no padding fits: three pad characters, or a total
  // length of 4n + 1.
  const char* cases[] = {
      "YWJj\n",                                // a line break is outside the alphabet
      "YW Jj",  "YWJ*",  "A",     "YWJjZ",     // 4n + 1 characters
      "=",      "====",  "A===",  "YQ==YQ==",  // padding only at the end
      "Y===",   "YQ===", "YWJj=",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64urlDecoded(text), std::nullopt);
  }
  // Built with an explicit length, because as a C string it would stop at the NUL and leave "YW",
  // which decodes.
  const std::string withNul("YW\0j", 4);
  EXPECT_EQ(base64urlDecoded(withNul), std::nullopt);
}

// Independent oracle: OpenSSL's standard base64, mapped to the url alphabet by hand.
std::string opensslBase64url(const Bytes& in) {
  // EVP_EncodeBlock writes four characters for each started 3-byte group, padded, plus a
  // terminating NUL, hence the extra byte; the length it returns excludes the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  out.erase(std::remove(out.begin(), out.end(), '='), out.end());
  return out;
}

// Fresh random bytes on each run; the lengths from 0 to 300 exercise the full-group loop and all
// three tails, and each encoding must decode back to its input.
TEST(Base64urlTest, AgreesWithOpenSSLOnEveryLengthUpTo300) {
  for (size_t len = 0; len <= 300; ++len) {
    SCOPED_TRACE(len);
    Bytes in(len);
    ASSERT_EQ(RAND_bytes(in.data(), static_cast<int>(len)), 1);
    const std::string text = base64urlEncodedString(in);
    EXPECT_EQ(text, opensslBase64url(in));
    EXPECT_EQ(base64urlDecoded(text), in);
  }
}

TEST(HexTest, WritesTwoLowercaseDigitsPerByte) {
  EXPECT_EQ(hexEncodedString({}), "");
  EXPECT_EQ(hexEncodedString(Bytes{0x00, 0xab, 0x10}), "00ab10");
  EXPECT_EQ(hexEncodedString(Bytes{0xff, 0x0f, 0xf0}), "ff0ff0");
}

}  // namespace
}  // namespace orvane
