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
