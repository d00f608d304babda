#include "platform/tls/pem.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

#include "base/handle.h"

namespace zorvik::tls {
namespace {

TEST(PemTest, FirstPemBlockOfAnyType) {
  const std::string text =
      "leading text\n-----BEGIN SOMETHING-----\nAQID\n-----END SOMETHING-----\n"
      "-----BEGIN CERTIFICATE-----\nBAUG\n-----END CERTIFICATE-----\n";
  auto b = DecodeFirstPemBlock(text);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, "SOMETHING");
  EXPECT_EQ(b->bytes, std::string("\x01\x02\x03"));
  EXPECT_FALSE(DecodeFirstPemBlock("no block at all"));
  EXPECT_FALSE(DecodeFirstPemBlock(""));
}

TEST(PemTest, SkipsMalformedBlocksAndReadsHeaders) {
  const std::string text =
      "-----BEGIN BROKEN-----\nnot base64!\n-----END BROKEN-----\n"
      "-----BEGIN UNENDED-----\nAQID\n"
      "-----BEGIN WITH HEADERS-----\r\nProc-Type: 4,ENCRYPTED\r\n\r\nAQID\r\n-----END WITH HEADERS-----\r\n"
      "-----BEGIN TRAILING-----\nAQID\n-----END TRAILING----- junk\n"
      "-----BEGIN END MID-LINE-----\nAQID-----END END MID-LINE-----\n"
      "-----BEGIN LAST-----\nBAUG\n-----END LAST-----";
  std::vector<std::string> types, headers;
  for (std::string_view rest = text; auto block = NextPemBlock(rest);) {
    types.push_back(block->type);
    headers.push_back(block->headers);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"WITH HEADERS", "LAST"}));
  EXPECT_EQ(headers, (std::vector<std::string>{"Proc-Type: 4,ENCRYPTED\r\n", ""}));
}

// What OpenSSL's own PEM writer makes of the block (it counts the content's
// characters only, so an empty block "writes" 0; a failure shows in the text).
std::string OpenSSLPem(const PemBlock& block) {
  using UniqueBio = Handle<BIO, BIO_free>;
  UniqueBio bio(BIO_new(BIO_s_mem()));
  if (!bio) return "BIO_new failed";
  const auto* data = reinterpret_cast<const unsigned char*>(block.bytes.data());
  (void)PEM_write_bio(bio.get(), block.type.c_str(), block.headers.c_str(), data,
                      static_cast<long>(block.bytes.size()));
  char* out = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &out);
  return std::string(out, static_cast<size_t>(n));
}

TEST(PemTest, WriterMatchesOpenSSLAndReadsBack) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7));
  // Around the 48-byte line of 64 characters, and the padding of 1 and 2.
  for (size_t size : {0, 1, 2, 3, 47, 48, 49, 95, 96, 97, 1000}) {
    for (const std::string headers : {"", "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00FF\n"}) {
      const PemBlock block{"CERTIFICATE", bytes.substr(0, size), headers};
      const std::string text = EncodePem(block);
      EXPECT_EQ(text, OpenSSLPem(block)) << size;
      std::optional<PemBlock> back = DecodeFirstPemBlock(text);
      ASSERT_TRUE(back) << size;
      EXPECT_EQ(back->type, block.type);
      EXPECT_EQ(back->bytes, block.bytes) << size;
      EXPECT_EQ(back->headers, block.headers) << size;
    }
  }
}

}  // namespace
}  // namespace zorvik::tls
