// A test login speaking the relay functions directly: one client module as a
// gateway client's connection, with helpers for calls and Puts.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "rpc/zlib_codec.h"
#include "test_gateway.h"

namespace px::testing {

// One login of a user: a client module per "connection" as the gateway clients use.
class Raw {
 public:
  Raw(std::uint16_t port, std::u16string user, bool compress = false) : user_(std::move(user)) {
    ConfigureClient(m_, port, user_);
    if (compress)
      m_.setCompression(cMax);
    m_.OnLogin = [this](TPxHttpConnection*, TPxValue* data) {
      testing::FillLogin(data, user_, testing::PasswordFor(user_));
    };
  }
  // For a gateway started with PlainHttp.
  void SpeakPlain() { m_.setTls(false, {}); }
  std::unique_ptr<TPxValue> Call(const char16_t* fn,
                                 const std::function<void(TPxFunctionInfo&)>& fill = nullptr,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    TPxFunctionInfo* f = m_.Prepare(fn);
    if (fill)
      fill(*f);
    return m_.Execute(timeout);
  }
  // A Put with the rows given as (field, value) lists; "d" values are packed messages.
  std::unique_ptr<TPxValue> Put(const std::vector<std::vector<std::pair<std::u16string, std::u16string>>>& rows) {
    return Call(u"Put", [&](TPxFunctionInfo& f) {
      f.setAsInteger(u"x", 1);
      TPxDataSet* p = f.NewDataSet(u"p");
      for (auto& row : rows) {
        p->Append();
        for (auto& [field, value] : row) {
          if (field == u"d")
            p->setAsString(u"d", ZlibCompress(TPxFunctionInfo(value).toCode(), -1));
          else
            p->setAsText(field, value);
        }
      }
    });
  }
  const std::u16string& User() const { return user_; }
  TPxClientModule& Module() { return m_; }

 private:
  std::u16string user_;
  TPxClientModule m_;
};

}  // namespace px::testing

namespace px::testing {

// The "refused" texts of a Put result.
inline std::vector<std::string> Refused(const TPxValue& r) {
  std::vector<std::string> out;
  auto* rec = const_cast<TPxValue&>(r).asRecord();
  if (!rec) return out;
  if (auto* a = dynamic_cast<TPxArray*>(rec->GetObject(u"refused")))
    for (int i = 0; i < a->Count(); ++i) out.push_back(toUtf8(a->asText(i)));
  return out;
}

// The items a Get answered for one sender, as code text.
inline std::vector<std::string> ItemsFrom(TPxValue& got, const std::u16string& from) {
  std::vector<std::string> out;
  auto* rec = got.asRecord();
  if (!rec) return out;
  if (auto* a = dynamic_cast<TPxArray*>(rec->GetObject(from)))
    for (int i = 0; i < a->Count(); ++i) out.push_back(a->GetObject(i)->toCode());
  return out;
}

// The unpacked messages a Get answered for one sender, in order (notices skipped).
inline std::vector<std::string> MessagesFrom(TPxValue& got, const std::u16string& from) {
  std::vector<std::string> out;
  auto* rec = got.asRecord();
  if (!rec) return out;
  if (auto* a = dynamic_cast<TPxArray*>(rec->GetObject(from)))
    for (int i = 0; i < a->Count(); ++i)
      if (a->isType(i) == px_String) out.push_back(ZlibInflate(a->asString(i), 1 << 20));
  return out;
}

}  // namespace px::testing
