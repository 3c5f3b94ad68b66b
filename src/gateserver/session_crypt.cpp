/*
 * Implements the gateway side of one session's handshake and request ciphering. Hello and Start
 * each decipher a body and split off its trailing control key with SplitHandshake before they
 * replace any stored hello, key or cipher state. OpenRequest deciphers traffic through a copy of
 * the reader and stores that copy, the counter and the reset keys only once the key checks out;
 * SealAnswer frames and enciphers answers with the writer. Hello must come before Start, and Start
 * before OpenRequest. Save and Load carry the state between nodes as one versioned byte string.
 */
#include "gateserver/session_crypt.h"

#include <algorithm>

#include "rpc/control_key.h"
#include "rpc/random_bytes.h"

namespace px::gate {
namespace {

// Keys longer than this are not handshake material but garbage.
constexpr std::size_t kMaxKeyMaterial = 1024;
// A client re-handshakes or resets only after failures; more than this in one session
// is not a client recovering. Beyond it the client starts a new session.
constexpr std::size_t kMaxHellos = 64;
// Load rejects saved state with more reset keys than this, as it does for more than kMaxHellos
// saved hellos.
constexpr std::size_t kMaxResets = 1024;

// Accepts only a body ending in a valid control key joined by CR, with material of 1 to
// kMaxKeyMaterial bytes. The outputs are written only on success, so on false the caller's strings
// are left as they were.
bool SplitHandshake(std::string_view plain, std::string& material, std::string& key) {
  auto split = SplitTrailingKey(plain);
  if (!split || split->separator != '\r' || !ControlKeyValid(split->key) || split->data.empty() ||
      split->data.size() > kMaxKeyMaterial) {
    return false;
  }
  material.assign(split->data);
  key.assign(split->key);
  return true;
}

// The counter digits of a valid control key.
int CounterOf(std::string_view key) { return (key[2] - '0') * 10 + (key[3] - '0'); }

// Saved form: a version byte, then fields as 32-bit little-endian numbers and
// length-prefixed byte strings.
constexpr char kSaveVersion = 1;

// Least significant byte first: 258 becomes the bytes 02 01 00 00.
void PutNumber(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutBytes(std::string& out, std::string_view bytes) {
  PutNumber(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

// Any short read sets ok to false and yields 0 or an empty string, so a caller can read several
// fields and test ok once.
struct SavedReader {
  std::string_view in;
  bool ok = true;

  std::uint32_t Number() {
    if (in.size() < 4) return ok = false, 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return v;
  }
  std::string Bytes() {
    const std::uint32_t n = Number();
    // A length prefix larger than the bytes left fails rather than reading past the input.
    if (!ok || in.size() < n) return ok = false, std::string();
    std::string out(in.substr(0, n));
    in.remove_prefix(n);
    return out;
  }
};

}  // namespace

// The field order must match Load exactly: key size, flags, counter, the four handshake strings,
// the reader and writer exports, then the counted reset keys and hellos. followed_ is not written.
std::string ServerCrypt::Save() const {
  std::string out(1, kSaveVersion);
  PutNumber(out, static_cast<std::uint32_t>(keySize_));
  // A flag unknown to an older build is ignored by its Load, so nodes of both still share sessions.
  PutNumber(out, (haveHello_ ? 1u : 0u) | (ready_ ? 2u : 0u) | (opened_ ? 4u : 0u));
  PutNumber(out, static_cast<std::uint32_t>(expectedCounter_));
  for (const std::string* s : {&clientHello_, &serverHello_, &clientKey_, &serverKey_}) PutBytes(out, *s);
  PutBytes(out, reader_.Export());
  PutBytes(out, writer_.Export());
  PutNumber(out, static_cast<std::uint32_t>(resetKeys_.size()));
  for (const auto& k : resetKeys_) PutBytes(out, k);
  PutNumber(out, static_cast<std::uint32_t>(seenHellos_.size()));
  for (const auto& h : seenHellos_) PutBytes(out, h);
  return out;
}

bool ServerCrypt::Load(std::string_view saved) {
  if (saved.empty() || saved[0] != kSaveVersion) return false;
  SavedReader r{saved.substr(1)};
  // Builds into a fresh object and assigns it only at the end, so every false return leaves *this
  // unchanged.
  ServerCrypt c(static_cast<int>(r.Number()));
  const std::uint32_t flags = r.Number();
  c.haveHello_ = flags & 1u;
  c.ready_ = flags & 2u;
  c.opened_ = flags & 4u;
  c.expectedCounter_ = static_cast<int>(r.Number());
  for (std::string* s : {&c.clientHello_, &c.serverHello_, &c.clientKey_, &c.serverKey_}) *s = r.Bytes();
  if (!r.ok || !c.reader_.Import(r.Bytes()) || !c.writer_.Import(r.Bytes())) return false;
  const std::uint32_t resets = r.Number();
  // Each count is checked against its cap before any of its strings is read, so a corrupt count
  // cannot drive a long loop.
  if (!r.ok || resets > kMaxResets) return false;
  for (std::uint32_t i = 0; i < resets && r.ok; ++i) c.resetKeys_.insert(r.Bytes());
  const std::uint32_t hellos = r.Number();
  if (!r.ok || hellos > kMaxHellos) return false;
  for (std::uint32_t i = 0; i < hellos && r.ok; ++i) c.seenHellos_.push_back(r.Bytes());
  // Trailing bytes, a key size of zero or less, or a counter outside 0..99 reject the whole
  // string.
  if (!r.ok || !r.in.empty() || c.keySize_ <= 0 || c.expectedCounter_ < 0 || c.expectedCounter_ > 99) return false;
  *this = std::move(c);
  return true;
}

bool ServerCrypt::Hello(std::string_view body, std::string_view secureKey, std::string& answer) {
  std::string plain(body);
  // An empty secureKey leaves the body as it was sent.
  if (!secureKey.empty()) TPxCrypt(secureKey).Decrypt(plain);
  std::string clientHello, key;
  if (!SplitHandshake(plain, clientHello, key)) return false;
  // A repeated ClientHello is refused before anything changes. The list is capped, not rotated, so
  // once kMaxHellos hellos have been accepted every further Hello fails.
  if (std::find(seenHellos_.begin(), seenHellos_.end(), clientHello) != seenHellos_.end()) return false;
  if (seenHellos_.size() >= kMaxHellos) return false;
  seenHellos_.push_back(clientHello);
  clientHello_ = std::move(clientHello);
  serverHello_ = RandomBytes(static_cast<std::size_t>(keySize_));
  answer = TPxCrypt(clientHello_).Encrypted(serverHello_ + key);
  // The reader now holds the key for the START body. ready_ is cleared, so a later Hello undoes an
  // earlier Start and Start can run again.
  reader_.SetKey(serverHello_);
  haveHello_ = true;
  ready_ = false;
  return true;
}

bool ServerCrypt::Start(std::string_view body, std::string& answer) {
  // Start runs once per Hello: a second call before another Hello fails.
  if (!haveHello_ || ready_) return false;
  std::string clientKey, key;
  // Deciphers through a temporary cipher built from reader_, so a bad body leaves reader_ as it
  // was.
  if (!SplitHandshake(TPxCrypt(reader_).Decrypted(body), clientKey, key)) return false;
  clientKey_ = std::move(clientKey);
  serverKey_ = RandomBytes(static_cast<std::size_t>(keySize_));
  // The writer is keyed and enciphers the answer before reader_ is re-keyed for traffic.
  writer_.SetKey(clientKey_ + serverHello_);
  answer = writer_.Encrypted(serverKey_ + key);
  reader_.SetKey(serverKey_ + clientHello_);
  // The first traffic request must carry the counter that follows START's own.
  expectedCounter_ = NextControlCounter(CounterOf(key));
  resetKeys_.clear();
  ready_ = true;
  opened_ = false;
  return true;
}

bool ServerCrypt::OpenRequest(std::string_view body, bool reset, std::string& data, bool& compressed,
                              std::string& key) {
  if (!ready_) return false;
  // Works on a copy, so reader_ and writer_ change only after every check passes. A reset starts
  // from the same key Start gave the reader.
  TPxCrypt reader = reset ? TPxCrypt(serverKey_ + clientHello_) : reader_;
  // Deciphered where it is kept: a large body is copied once.
  data.assign(body);
  reader.Decrypt(data);
  auto split = SplitTrailingKey(data);
  if (!split || !ControlKeyValid(split->key)) return false;
  // A RESET must carry counter 1; any other request must carry expectedCounter_.
  if (CounterOf(split->key) != (reset ? 1 : expectedCounter_)) return false;
  const std::string controlKey(split->key);
  const std::size_t length = split->data.size();
  compressed = split->separator == '\0';
  if (reset) {
    // A reset key already used, or a full set of reset keys, refuses the request.
    if (resetKeys_.count(controlKey) || resetKeys_.size() >= kMaxResets) return false;
    resetKeys_.insert(controlKey);
    writer_.SetKey(clientKey_ + serverHello_);
  }
  reader_ = reader;
  // For example, the first request after Start sets followed_ to false and the second sets it to
  // true; a RESET always sets it to false.
  followed_ = opened_ && !reset;
  opened_ = true;
  expectedCounter_ = NextControlCounter(CounterOf(controlKey));
  // The length was taken from split before the resize because split points into data; the resize
  // drops the separator and the key.
  data.resize(length);
  key = controlKey;
  return true;
}

// Builds the same frame that OpenRequest splits: the payload, then '\0' when compressed or CR
// otherwise, then the key.
std::string ServerCrypt::SealAnswer(std::string data, bool compressed, std::string_view key) {
  data.push_back(compressed ? '\0' : '\r');
  data.append(key);
  writer_.Encrypt(data);
  return data;
}

}  // namespace px::gate
