/*
 * Signs and verifies update lists with Ed25519 through OpenSSL's one-shot EVP_DigestSign and
 * EVP_DigestVerify, which take the whole message with no separate digest step. ReadKey serves both
 * directions: it parses a PEM key from memory and refuses any key that is not Ed25519. The
 * signature file holds the raw signature in base64 followed by a newline. Verifying trims it,
 * decodes it strictly and requires exactly 64 bytes before OpenSSL sees it.
 */
#include "updater/list_signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace px::updater {
namespace {

// The fixed size of an Ed25519 signature. Verification refuses any other decoded length, and
// signing sizes its buffer by it.
constexpr int kSignatureBytes = 64;

// Deleters for unique_ptr, so keys and contexts are freed on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

PkeyPtr ReadKey(const QByteArray& pem, bool isPrivate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio)
    return nullptr;
  PkeyPtr key(isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                        : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // A readable key of another type yields nullptr, exactly like a key that cannot be parsed.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
    return nullptr;
  return key;
}

}  // namespace

SignatureCheck VerifyListSignature(const QByteArray& list,
                                   const QByteArray& signatureFile,
                                   const QByteArray& publicKeyPem) {
  const PkeyPtr key = ReadKey(publicKeyPem, false);
  if (!key)
    return {false, QStringLiteral("the public key is not an Ed25519 public key in PEM form")};
  // trimmed() drops the newline SignList appends. AbortOnBase64DecodingErrors makes any non-base64
  // character fail the decode instead of being skipped.
  const auto decoded = QByteArray::fromBase64Encoding(signatureFile.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() != kSignatureBytes)
    return {false, QStringLiteral("the update list signature is malformed")};
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const auto* sig = reinterpret_cast<const unsigned char*>(decoded.decoded.constData());
  const auto* data = reinterpret_cast<const unsigned char*>(list.constData());
  // The digest is nullptr because Ed25519 takes the message itself. Only a result of 1 means a
  // valid signature; any other result, errors included, is reported as a mismatch.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), sig, kSignatureBytes, data, static_cast<size_t>(list.size())) != 1)
    return {false, QStringLiteral("the update list signature does not match")};
  return {true, {}};
}

QByteArray SignList(const QByteArray& list, const QByteArray& privateKeyPem, QString* error) {
  const PkeyPtr key = ReadKey(privateKeyPem, true);
  if (!key) {
    *error = QStringLiteral("the key is not an Ed25519 private key in PEM form");
    return {};
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned char sig[kSignatureBytes];
  size_t sigLen = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sigLen, reinterpret_cast<const unsigned char*>(list.constData()),
                     static_cast<size_t>(list.size())) != 1) {
    *error = QStringLiteral("signing the update list failed");
    return {};
  }
  // For example, 64 signature bytes become 88 base64 characters, then the newline.
  return QByteArray(reinterpret_cast<const char*>(sig), static_cast<qsizetype>(sigLen)).toBase64() + '\n';
}

}  // namespace px::updater
