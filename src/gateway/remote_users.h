// Per-user reference counts and last login information of remote users, as the gateway
// client and every module keep them. Thread-safe: every call takes the table's own lock.
#pragma once

#include <memory>
#include <mutex>

#include "values/values.h"

namespace px {

class TPxRemoteUsers {
 public:
  // One more reason to know user; info (when given) replaces the stored record.
  void Up(const PxText& user, const TPxRecord* info);
  // One reason less; at zero the user and its information are forgotten.
  void Down(const PxText& user);
  // Replaces (or with nullptr forgets) the stored information without counting.
  void SetInfo(const PxText& user, const TPxRecord* info);
  // A copy of the stored information; an empty record when there is none.
  std::unique_ptr<TPxRecord> Info(const PxText& user) const;
  int Count(const PxText& user) const;
  void Clear();

 private:
  void setInfoLocked(const PxText& user, const TPxRecord* info);

  mutable std::mutex FMu;
  TPxRecord FInfos, FCounts;
};

}  // namespace px
