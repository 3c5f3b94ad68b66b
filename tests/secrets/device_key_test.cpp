// Device keys: the key file (created private, read back, refused when others may read it or
// when it holds something else) and the login proof the gateway checks.
#include "secrets/device_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "secrets/login_info_check.h"

namespace px::secrets {
namespace {

// Makes a new, uniquely named folder under the system temporary directory; mkdtemp replaces the
// XXXXXX suffix in place, so the template must be a writable string, and the folder is created
// with owner-only access.
std::filesystem::path TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pexaldo-key-XXXXXX").string();
  if (!mkdtemp(tmpl.data()))
    throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

TEST(DeviceKey, FileIsCreatedPrivateAndReadBack) {
  const auto dir = TempDir();
  // Neither "sub" nor the file exists yet, so LoadOrCreate has to create the parent folder too;
  // the checks below expect that folder at 0700 and the key file at 0600.
  const std::string path = (dir / "sub" / "device.key").string();
  const auto first = DeviceKey::LoadOrCreate(path);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Exactly one entry means only device.key is left, with no leftover file from writing it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "sub"), {}), 1);  // no temporary left

  // A second call on the same path must read the stored key rather than make a new one, so its
  // public key matches, while a freshly generated key differs.
  const auto again = DeviceKey::LoadOrCreate(path);
  EXPECT_EQ(again->PublicKey(), first->PublicKey());
  EXPECT_NE(DeviceKey::Generate()->PublicKey(), first->PublicKey());

  // Group read permission alone makes loading fail; the mode is restored before the contents are
  // spoiled, so the second throw comes from the content check.
  chmod(path.c_str(), 0640);
  EXPECT_THROW(DeviceKey::LoadOrCreate(path), DeviceKeyError);
  chmod(path.c_str(), 0600);
  std::ofstream(path, std::ios::trunc) << "not a key";
  EXPECT_THROW(DeviceKey::LoadOrCreate(path), DeviceKeyError);
  std::filesystem::remove_all(dir);
}

TEST(DeviceKey, LoginProofVerifiesOnlyForItsSessionAndName) {
  const auto key = DeviceKey::Generate();
  TPxRecord info;
  info.setAsString(u"ClientFamily", "HOST");
  SetLoginInfoCheckSum(info);
  SignLoginInfo(info, *key, "SESSION1", u"HOST#00AB", kDefaultCheckSeed);
  SignLoginInfo(info, *key, "SESSION1", u"HOST#00AB", kDefaultCheckSeed);  // signing again replaces the proof
  // Four fields after two signings show the second call replaced the proof instead of appending
  // another one.
  ASSERT_EQ(info.FieldCount(), 4);
  EXPECT_EQ(info.FieldName(1), kDeviceKeyField);
  EXPECT_EQ(info.FieldName(3), kCheckSumField);  // still last, covering the proof
  EXPECT_TRUE(LoginInfoCheckSumValid(info));

  const LoginProof proof = ReadLoginProof(info);
  ASSERT_TRUE(proof.present);
  EXPECT_EQ(proof.publicKey, key->PublicKey());
  // Changing any one of the session, the name or the key must make the same signature fail.
  EXPECT_TRUE(VerifyDeviceSignature(proof.publicKey, LoginSignedText("SESSION1", u"HOST#00AB"), proof.signature));
  EXPECT_FALSE(VerifyDeviceSignature(proof.publicKey, LoginSignedText("SESSION2", u"HOST#00AB"), proof.signature));
  EXPECT_FALSE(VerifyDeviceSignature(proof.publicKey, LoginSignedText("SESSION1", u"HOST#00AC"), proof.signature));
  EXPECT_FALSE(VerifyDeviceSignature(DeviceKey::Generate()->PublicKey(), LoginSignedText("SESSION1", u"HOST#00AB"),
                                     proof.signature));
  // A public key of the wrong length makes verification return false instead of throwing.
  EXPECT_FALSE(VerifyDeviceSignature("short", "x", proof.signature));

  // Malformed fields read as absent proof, but still as "present".
  TPxRecord bad;
  // A key that is not valid hex and a signature stored as an integer.
  bad.setAsString(kDeviceKeyField, "zz");
  bad.setAsInteger(kDeviceSigField, 5);
  const LoginProof broken = ReadLoginProof(bad);
  EXPECT_TRUE(broken.present);
  EXPECT_TRUE(broken.publicKey.empty());
  EXPECT_TRUE(broken.signature.empty());
  // A record without the proof fields reads as not present at all.
  EXPECT_FALSE(ReadLoginProof(TPxRecord()).present);
}

}  // namespace
}  // namespace px::secrets
