/*
 * Keeps one Ed25519 private key per device in a PEM file. LoadOrCreate opens the file, or first
 * generates the key and writes it atomically, then checks the file's owner and permissions before
 * parsing it. SignLoginInfo writes the hex public key and a signature over the session and login
 * name into a login record, ahead of a recomputed check value. ReadLoginProof decodes those fields
 * back so VerifyDeviceSignature can check them.
 */
#include "secrets/device_key.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "secrets/login_info_check.h"

namespace px::secrets {

// Owns one EVP_PKEY and frees it when destroyed, so every exit path after generation or parsing
// releases the key.
struct DeviceKey::Pkey {
  EVP_PKEY* p = nullptr;
  ~Pkey() { EVP_PKEY_free(p); }
};

namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw DeviceKeyError(what);
}

// The length check rejects any key whose raw public form is not kDevicePublicKeySize bytes, or
// that has no raw form at all.
std::string RawPublicKey(EVP_PKEY* p) {
  std::string out(kDevicePublicKeySize, '\0');
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(p, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != kDevicePublicKeySize) {
    Fail("device key: not an Ed25519 key");
  }
  return out;
}

std::string PemOf(EVP_PKEY* p) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio)
    Fail("device key: out of memory");
  std::string pem;
  // With no cipher and no passphrase the key is written unencrypted; a failed write leaves pem
  // empty, which is reported below.
  if (PEM_write_bio_PrivateKey(bio, p, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  if (pem.empty())
    Fail("device key: cannot encode the key");
  return pem;
}

EVP_PKEY* ParsePem(const std::string& pem, const std::string& path) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio)
    Fail("device key: out of memory");
  EVP_PKEY* p = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Any other key type is freed and refused, so callers only ever get Ed25519 keys from here.
  if (!p || EVP_PKEY_get_id(p) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(p);
    Fail("device key file " + path + " does not hold an Ed25519 private key");
  }
  return p;
}

EVP_PKEY* NewKey() {
  EVP_PKEY* p = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  const bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &p) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok)
    Fail("device key: key generation failed");
  return p;
}

std::string ReadOwnerOnlyFile(int fd, const std::string& path) {
  // The checks run on the open descriptor, so the file checked is the file read. Another owner,
  // any group or other permission bit, or more than 64 KiB is refused.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    Fail("device key file " + path + " is not a regular file");
  if (st.st_uid != geteuid())
    Fail("device key file " + path + " belongs to another user");
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    Fail("device key file " + path + " may be read by others; make it readable by its owner only (chmod 600)");
  }
  if (st.st_size > 64 * 1024)
    Fail("device key file " + path + " is too large");
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    // Zero bytes before the stated size means the file shrank in the meantime, and this is treated
    // as a read failure.
    if (n <= 0)
      Fail("device key file " + path + " cannot be read");
    got += static_cast<std::size_t>(n);
  }
  return data;
}

// Written to a private temporary file and renamed, so a crash never leaves half a key.
void WriteNewKeyFile(const std::string& path, const std::string& pem) {
  const std::filesystem::path target(path);
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec)
      Fail("device key: cannot create the folder " + dir.string() + ": " + ec.message());
    // Only the last folder of a newly created path is limited to its owner; an existing folder is
    // left as it is.
    chmod(dir.c_str(), 0700);
  }
  std::string tmp = (dir / (target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(tmp.data());  // mode 0600
  if (fd < 0)
    Fail("device key: cannot write in " + dir.string() + ": " + std::strerror(errno));
  std::size_t put = 0;
  bool ok = true;
  while (ok && put < pem.size()) {
    const ssize_t n = write(fd, pem.data() + put, pem.size() - put);
    if (n < 0 && errno == EINTR)
      continue;
    ok = n > 0;
    if (ok)
      put += static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the name appears. close runs even after a failed write, so
  // the descriptor is not leaked.
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  // link() instead of rename(): a key another process created meanwhile is kept, not replaced.
  ok = ok && link(tmp.c_str(), path.c_str()) == 0;
  // Saved before unlink can overwrite errno. EEXIST means another process linked its key first,
  // and LoadOrCreate then reopens the file and uses that key.
  const int linkErr = errno;
  unlink(tmp.c_str());
  if (!ok && linkErr != EEXIST)
    Fail("device key: cannot write " + path + ": " + std::strerror(linkErr));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Raw bytes of a hex field of exactly `size` bytes; empty otherwise.
std::string HexField(const TPxRecord& info, const char16_t* name, std::size_t size) {
  std::string hex;
  try {
    const TPxValueTypes t = info.isType(name);
    if (t != px_String && t != px_Text)
      return {};
    hex = info.asString(name);
  } catch (const std::exception&) {
    return {};
  }
  if (hex.size() != size * 2)
    return {};
  std::string out(size, '\0');
  // For size 2, "0aF3" gives bytes 10 and 243 (15*16+3); either letter case is accepted, and any
  // other character empties the result.
  for (std::size_t i = 0; i < size; ++i) {
    const int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return {};
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

DeviceKey::DeviceKey(std::unique_ptr<Pkey> key) : key_(std::move(key)), public_(RawPublicKey(key_->p)) {}
DeviceKey::~DeviceKey() = default;

std::shared_ptr<const DeviceKey> DeviceKey::Generate() {
  auto k = std::make_unique<Pkey>();
  k->p = NewKey();
  return std::shared_ptr<const DeviceKey>(new DeviceKey(std::move(k)));
}

std::shared_ptr<const DeviceKey> DeviceKey::LoadOrCreate(const std::string& path) {
  if (path.empty())
    Fail("device key: no file name");
  // O_NOFOLLOW refuses a symbolic link at the path itself.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    // The fresh key is only written, never used directly: the file is reopened, so the key in use
    // is whatever the file holds, even if another process won the race.
    auto fresh = std::make_unique<Pkey>();
    fresh->p = NewKey();
    WriteNewKeyFile(path, PemOf(fresh->p));
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0)
    Fail("device key file " + path + " cannot be opened: " + std::strerror(errno));
  std::string pem;
  try {
    pem = ReadOwnerOnlyFile(fd, path);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  auto k = std::make_unique<Pkey>();
  k->p = ParsePem(pem, path);
  // Wipes the private key's PEM text from memory once it is parsed.
  OPENSSL_cleanse(pem.data(), pem.size());
  return std::shared_ptr<const DeviceKey>(new DeviceKey(std::move(k)));
}

std::string DeviceKey::Sign(std::string_view message) const {
  std::string sig(kDeviceSignatureSize, '\0');
  std::size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 signs the whole message in one step with no separate digest, hence the null digest and
  // the one-shot call.
  const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->p) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != kDeviceSignatureSize)
    Fail("device key: signing failed");
  return sig;
}

bool VerifyDeviceSignature(std::string_view publicKey, std::string_view message, std::string_view signature) {
  // Wrong sizes, an unusable key or a bad signature all return false.
  if (publicKey.size() != kDevicePublicKeySize || signature.size() != kDeviceSignatureSize)
    return false;
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size());
  if (!p)
    return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, p) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(p);
  return ok;
}

std::string LoginSignedText(std::string_view sessionId, std::u16string_view loginName) {
  // A fixed prefix keeps these signatures from passing for anything else signed by the key.
  std::string text = "pexaldo login\n";
  // For session S1 and login bob, the text is the prefix line, then "S1", a newline and "bob" in
  // UTF-8.
  text.append(sessionId);
  text.push_back('\n');
  text += toUtf8(loginName);
  return text;
}

// Lowercase hex, two characters per byte: 0xA5 becomes "a5".
std::string ToHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

void SignLoginInfo(TPxRecord& info,
                   const DeviceKey& key,
                   std::string_view sessionId,
                   std::u16string_view loginName,
                   std::uint32_t seed) {
  // Rebuilt so that "CheckSum" stays the last field, after the proof it covers.
  TPxRecord signedInfo;
  // The check value and both proof fields are skipped, so signing again replaces an earlier proof
  // instead of adding a second one.
  for (int i = 0; i < info.FieldCount(); ++i) {
    const PxText name = info.FieldName(i);
    if (equalsFolded(name, kCheckSumField) || equalsFolded(name, kDeviceKeyField) ||
        equalsFolded(name, kDeviceSigField)) {
      continue;
    }
    signedInfo.SetObjectCopy(name, info.FieldValue(i));
  }
  signedInfo.setAsString(kDeviceKeyField, ToHex(key.PublicKey()));
  signedInfo.setAsString(kDeviceSigField, ToHex(key.Sign(LoginSignedText(sessionId, loginName))));
  // The check value is computed last, over a record that already holds the key and the signature.
  SetLoginInfoCheckSum(signedInfo, seed);
  info.Clear();
  for (int i = 0; i < signedInfo.FieldCount(); ++i)
    info.SetObjectCopy(signedInfo.FieldName(i), signedInfo.FieldValue(i));
}

LoginProof ReadLoginProof(const TPxRecord& info) {
  LoginProof proof;
  // present is true when either field is set at all, while a malformed field leaves its bytes
  // empty, so a caller can tell a missing proof from a broken one.
  proof.present = !info.isNull(kDeviceKeyField) || !info.isNull(kDeviceSigField);
  proof.publicKey = HexField(info, kDeviceKeyField, kDevicePublicKeySize);
  proof.signature = HexField(info, kDeviceSigField, kDeviceSignatureSize);
  return proof;
}

}  // namespace px::secrets
