// Store: what the gateway keeps across restarts.
//
// An interface so that the single-node SQLite store and a clustered database
// backend are interchangeable. Values are stored as code-format text; the store
// never interprets them. HIDs and login names are compared without regard to ASCII letter
// case, as login names are on the wire; the first spelling stored is the one kept.
//
// Thread rules: every method may be called from any thread; implementations
// serialise internally. Failure: methods throw StoreError (message safe to log, it
// never contains stored values).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "values/text.h"

namespace px::gate {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FeedbackEntry {
  std::int32_t rid = 0;           // the sender's RID as it claims it
  std::string login;              // the sender's login name (UTF-8)
  std::int32_t feedbackType = 0;
  std::string message;            // UTF-8
  std::string relatedTo;          // raw bytes
};

class Store {
 public:
  virtual ~Store() = default;

  // The RID of a HID; with `create`, a new random unique RID in 100000000..999999999
  // is assigned and kept when there is none. Returns 0 when none exists.
  virtual std::int32_t RidForHid(std::string_view hid, bool create) = 0;
  virtual std::optional<std::string> HidForRid(std::int32_t rid) = 0;

  // Last login information record of a RID (code text).
  virtual void PutLoginInfo(std::int32_t rid, std::string_view code) = 0;
  virtual std::optional<std::string> LoginInfo(std::int32_t rid) = 0;

  // Free client data record of a RID (code text).
  virtual void PutClientData(std::int32_t rid, std::string_view code) = 0;
  virtual std::optional<std::string> ClientData(std::int32_t rid) = 0;

  // Returns the new entry's number (> 0).
  virtual std::int64_t AddFeedback(const FeedbackEntry& entry) = 0;

  // Gateway-stored parameter record of a login name (code text).
  virtual void PutUserParams(std::string_view login, std::string_view code) = 0;
  virtual std::optional<std::string> UserParams(std::string_view login) = 0;

  // The device key (raw public key) a login name is bound to.
  virtual std::optional<std::string> DeviceKeyOf(std::string_view login) = 0;
  // Binds the name to key unless it is bound already; returns the key bound afterwards.
  virtual std::string BindDeviceKey(std::string_view login, std::string_view key) = 0;
  // Releases the name's binding; false when there was none.
  virtual bool ForgetDeviceKey(std::string_view login) = 0;
};

// Opens (creating on first use) the SQLite file at `path`; ":memory:" for a
// private in-memory database. A database of an older layout is brought up to date
// first (rows whose names differ only in letter case are merged, keeping the oldest
// RID). Throws StoreError when it cannot be opened or migrated.
std::unique_ptr<Store> OpenSqliteStore(const std::string& path);

// Connects to the PostgreSQL database at `url` ("postgres://..." or "postgresql://...") and
// brings its schema up to date. A lost connection fails the call under way with StoreError and
// is opened afresh on the next one. Throws StoreError when the database cannot be reached.
std::unique_ptr<Store> OpenPostgresStore(const std::string& url);

// The store a gateway is configured with: PostgreSQL when `storeUrl` is given, else SQLite.
std::unique_ptr<Store> OpenStore(const std::string& storeUrl, const std::string& dbPath);

// The key under which names and HIDs are compared: ASCII letters folded, other bytes (all of
// UTF-8's multi-byte sequences) as they are.
inline std::string FoldedStoreKey(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    c = static_cast<char>(foldUnit(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace px::gate
