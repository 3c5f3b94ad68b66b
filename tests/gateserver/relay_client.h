// A test login speaking the relay functions directly: one client module as a
// gateway client's connection, with helpers for calls and Puts.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "rpc/crypt_client.h"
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

// The raw side of a client: its own cipher state, each request sent over plain HTTP to a node
// (or balancer) of the caller's choice, and each answer read or left unread as the test wants.
struct ManualClient {
  TPxCryptClient crypt{16};
  std::string id;
  std::string last;  // the latest answer's body

  int Post(std::uint16_t port, const std::string& action, const std::string& body) {
    const std::string target =
        "/$rdgate?ID=" + (id.empty() ? std::string("NEW") : id) + (action.empty() ? "" : "&ACTION=" + action);
    const auto r = RawPost(port, target, body, boost::beast::http::verb::post, false);
    if (id.empty())
      id = testing::CookieId(r.cookie);
    last = r.body;
    return r.status;
  }
  // HELLO on one node, START on another: the session is the cluster's.
  void Handshake(std::uint16_t helloPort, std::uint16_t startPort) {
    const std::string kSecure = "6F1C2A9E-3B7D-4E5A-9C81-2D4F7A0B3E65";
    ASSERT_EQ(Post(helloPort, "HELLO", crypt.MakeHello(kSecure)), 200);
    ASSERT_EQ(crypt.ReadHelloAnswer(last), CryptStep::Ok);
    ASSERT_EQ(Post(startPort, "START", crypt.MakeStart()), 200);
    ASSERT_EQ(crypt.ReadStartAnswer(last), CryptStep::Ok);
  }
  // Calls (code text) under the session's keys; with `reset` as a client's first re-post.
  int Send(std::uint16_t port, const TPxFunctionInfo& call, bool reset = false) {
    if (reset)
      crypt.Reset();
    return Post(port, reset ? "RESET" : "", crypt.EncryptRequest(call.toCode(), false));
  }
  // The latest answer's first result; null when it does not decrypt or read.
  std::unique_ptr<TPxValue> Answer() {
    std::string plain;
    bool z = false;
    if (crypt.DecryptResponse(last, plain, z) != CryptStep::Ok)
      return nullptr;
    std::size_t pos = 0;
    return TPxValue::FromCode(z ? ZlibInflate(plain, 1 << 24) : plain, pos, 64);
  }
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
