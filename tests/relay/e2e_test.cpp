/*
 * Tests of the RSA end-to-end helpers. Plaintext is cut into 62-byte pieces, each encrypted with
 * RSA-OAEP over SHA-256 and base64-encoded. Decryption joins whatever pieces decrypt. Public keys
 * are written as PEM and parsed back. Reference keys and PEM blocks are built straight with
 * OpenSSL, so the checks do not rest on the helpers alone.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "common/base64.h"
#include "relay/e2e.h"

using namespace quillo;

namespace {

// A key pair made directly with OpenSSL, independent of the code under test.
RsaKey opensslRsa() { return RsaKey(EVP_RSA_gen(1024), EVP_PKEY_free); }

// Writes a key's SubjectPublicKeyInfo DER inside a PEM block with any label and empty headers, so
// the parser can be tried against different labels.
std::string spkiPem(const RsaKey& key, const char* label) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key.get(), &der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, label, "", der, len);
  OPENSSL_free(der);
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so the returned length bounds the copy.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TEST(E2e, PiecesOf62Bytes) {
  RsaKey key = opensslRsa();
  // The piece count is ceil(len / 62): 0 bytes give none, 63 give 2, 125 give 3. 62 is the
  // OAEP-SHA-256 limit for a 1024-bit key, 128 − 2·32 − 2.
  struct Case { size_t len; size_t pieces; } cases[] = {{0, 0}, {1, 1}, {62, 1}, {63, 2}, {124, 2}, {125, 3}};
  for (const auto& c : cases) {
    std::string plain(c.len, 'x');
    auto pieces = EncrpytBytesToBase64(plain, key);
    ASSERT_EQ(pieces.size(), c.pieces) << c.len;
    for (const auto& p : pieces) EXPECT_EQ(base64Decode(p)->size(), 128u);  // one RSA-1024 block each
    EXPECT_EQ(DecryptBase64ToBytes(pieces, key), plain);
  }
}

TEST(E2e, MultiByteCharactersSplitAcrossPiecesComeBackWhole) {
  RsaKey key = opensslRsa();
  std::string text;
  for (int i = 0; i < 40; ++i) text += "你好";  // 3-byte characters: 62 is not a multiple of 3
  auto pieces = EncrpytBytesToBase64(text, key);
  // 40 × "你好" is 240 bytes, so (240 + 61) / 62 = 4 pieces, with some characters split across a
  // piece boundary.
  EXPECT_EQ(pieces.size(), (text.size() + 61) / 62);
  EXPECT_EQ(DecryptBase64ToBytes(pieces, key), text);
}

// Decrypts with plain OpenSSL settings, SHA-256 as both the OAEP and the MGF1 digest, to show the
// pieces follow that scheme.
TEST(E2e, OaepSha256AsAnyPeerWouldDecrypt) {
  RsaKey key = opensslRsa();
  auto pieces = EncrpytBytesToBase64("hello", key);
  ASSERT_EQ(pieces.size(), 1u);
  auto cipher = *base64Decode(pieces[0]);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
  // 128 bytes suffice because a plaintext can never exceed the key size.
  unsigned char out[128];
  size_t outLen = sizeof out;
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, out, &outLen, reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outLen), "hello");
}

TEST(E2e, DamagedPiecesAreLeftOut) {
  RsaKey key = opensslRsa();
  std::string text = std::string(62, 'a') + std::string(62, 'b') + "c";
  auto pieces = EncrpytBytesToBase64(text, key);
  ASSERT_EQ(pieces.size(), 3u);
  auto damaged = pieces;
  // Changing one character keeps valid base64 but breaks the OAEP check, so only piece 1 drops
  // out.
  damaged[1][10] = damaged[1][10] == 'A' ? 'B' : 'A';  // decodes, fails to decrypt
  EXPECT_EQ(DecryptBase64ToBytes(damaged, key), std::string(62, 'a') + "c");
  damaged = pieces;
  damaged[0] = "not base64!";
  damaged[2] = pieces[2].substr(0, pieces[2].size() - 1);  // padding missing
  EXPECT_EQ(DecryptBase64ToBytes(damaged, key), std::string(62, 'b'));
  // With a different key or no key at all, no piece decrypts and the result is empty.
  EXPECT_EQ(DecryptBase64ToBytes(pieces, opensslRsa()), "");  // another key
  EXPECT_EQ(DecryptBase64ToBytes(pieces, nullptr), "");
}

TEST(E2e, PublicKeyPemForm) {
  RsaKey pair = GenerateKeyPair(1024);
  ASSERT_TRUE(pair);
  EXPECT_EQ(EVP_PKEY_get_bits(pair.get()), 1024);
  auto pem = PublicKeyToPemStr(pair);
  ASSERT_FALSE(pem.err);
  EXPECT_EQ(pem.value.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u) << pem.value;
  EXPECT_NE(pem.value.find("-----END RSA PUBLIC KEY-----"), std::string::npos);
  // The content is a SubjectPublicKeyInfo, readable as such once labelled so.
  std::string relabelled = pem.value;
  // Turns "BEGIN RSA PUBLIC KEY" into "BEGIN PUBLIC KEY" (and the same for END), the label OpenSSL
  // expects for SubjectPublicKeyInfo.
  for (auto from : {"BEGIN RSA PUBLIC KEY", "END RSA PUBLIC KEY"}) {
    std::string f = from;
    relabelled.replace(relabelled.find(f), f.size(), f.substr(0, f.find(' ')) + " PUBLIC KEY");
  }
  BIO* bio = BIO_new_mem_buf(relabelled.data(), static_cast<int>(relabelled.size()));
  EVP_PKEY* spki = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_TRUE(spki);
  EXPECT_EQ(EVP_PKEY_eq(spki, pair.get()), 1);
  EVP_PKEY_free(spki);
  // Walks each line after the BEGIN line and stops at the END line, checking that every base64
  // line is at most 64 characters.
  for (size_t start = pem.value.find('\n') + 1, end; (end = pem.value.find('\n', start)) != std::string::npos;
       start = end + 1) {
    if (pem.value.compare(start, 5, "-----") == 0) break;
    EXPECT_LE(end - start, 64u);
  }
}

TEST(E2e, ParsingPublicKeys) {
  RsaKey rsa = opensslRsa();
  // The label is ignored and text before the block is skipped. A non-RSA key and input with no PEM
  // block get distinct error messages.
  struct Case { std::string pem; std::string error; } cases[] = {
      {spkiPem(rsa, "RSA PUBLIC KEY"), ""},
      {spkiPem(rsa, "PUBLIC KEY"), ""},
      {spkiPem(rsa, "ANYTHING"), ""},
      {"junk before\n" + spkiPem(rsa, "RSA PUBLIC KEY"), ""},
      {spkiPem(RsaKey(EVP_EC_gen("P-256"), EVP_PKEY_free), "PUBLIC KEY"), "Key type is not RSA"},
      {"no pem here", "failed to parse PEM block containing the key"},
      {"", "failed to parse PEM block containing the key"},
  };
  for (const auto& c : cases) {
    auto parsed = ParsePublicKeyFromPemStr(c.pem);
    if (c.error.empty()) {
      ASSERT_FALSE(parsed.err) << c.pem << parsed.err.message();
      EXPECT_EQ(EVP_PKEY_eq(parsed.value.get(), rsa.get()), 1);
    } else {
      EXPECT_EQ(parsed.err.message(), c.error) << c.pem;
    }
  }
  // A PEM block whose content is not a public key: the parser's own error.
  auto bad = ParsePublicKeyFromPemStr("-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n");
  EXPECT_TRUE(bad.err);
}
