// The command line: the silent rule and the options that override the built-in settings.
#include "updater/updater_options.h"

#include <gtest/gtest.h>

namespace px::updater {
namespace {

// Silent needs at least two parameters. One of them must be exactly silent after a single / or -,
// in any letter case. --silent, a bare word and a longer word don't count.
TEST(UpdaterOptions, SilentOnlyWithAtLeastTwoParameters) {
  const struct {
    QStringList parameters;
    bool silent;
  } cases[] = {
      {{}, false},
      {{"/silent"}, false},
      {{"-silent"}, false},
      {{"/silent", "x"}, true},
      {{"x", "-SILENT"}, true},
      {{"/Silent", "/silent"}, true},
      {{"--silent", "x"}, false},
      {{"silent", "x"}, false},
      {{"/silentx", "x"}, false},
      {{"x", "y"}, false},
      {{"/silent", "--url", "https://h/u.xml"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSilentCommandLine(c.parameters), c.silent) << c.parameters.join(' ').toStdString();
    // The parser's silent flag must agree with the standalone check on every case.
    EXPECT_EQ(ParseUpdaterOptions(c.parameters).options.silent, c.silent) << c.parameters.join(' ').toStdString();
  }
}

TEST(UpdaterOptions, OptionsOverrideTheDefaults) {
  // With no parameters every setting keeps its built-in value.
  const ParsedOptions defaults = ParseUpdaterOptions({});
  EXPECT_EQ(defaults.options.listUrl.toString(), kDefaultListUrl);
  EXPECT_EQ(defaults.options.publicKeyPem, DefaultPublicKeyPem());
  EXPECT_EQ(defaults.options.timeoutSeconds, kDefaultTimeoutSeconds);

  const ParsedOptions parsed =
      ParseUpdaterOptions({"--url", "https://example.org:8443/u.xml", "--ca-file", "/x/ca.pem", "--timeout", "5"});
  ASSERT_TRUE(parsed.error.isEmpty()) << parsed.error.toStdString();
  EXPECT_EQ(parsed.options.listUrl.toString(), "https://example.org:8443/u.xml");
  EXPECT_EQ(parsed.options.caFile, "/x/ca.pem");
  EXPECT_EQ(parsed.options.timeoutSeconds, 5);

  // --make-list takes the folder as its value, together with the options that belong to it;
  // --no-terminate clears needsTerminate.
  const ParsedOptions make = ParseUpdaterOptions(
      {"--make-list", "dir", "--key", "k.pem", "--version", "1.2", "--script", "s.txt", "--no-terminate"});
  ASSERT_TRUE(make.error.isEmpty()) << make.error.toStdString();
  EXPECT_TRUE(make.options.makeList);
  EXPECT_EQ(make.options.listDir, "dir");
  EXPECT_EQ(make.options.keyFile, "k.pem");
  EXPECT_EQ(make.options.version, "1.2");
  EXPECT_EQ(make.options.scriptFile, "s.txt");
  EXPECT_FALSE(make.options.needsTerminate);
}

TEST(UpdaterOptions, BadCommandLinesAreRefused) {
  // Each refusal's error must contain the reason. The cases are a missing value, text that is not
  // an address and a timeout below 1 or not a number. They also include an unreadable key file, an
  // unknown option, a make-list option without --make-list, and --make-list without both --key and
  // --version.
  const struct {
    QStringList parameters;
    const char* reason;
  } cases[] = {
      {{"--url"}, "needs a value"},
      {{"--url", "not an address"}, "not an address"},
      {{"--timeout", "0"}, "at least 1"},
      {{"--timeout", "soon"}, "at least 1"},
      {{"--public-key", "/nonexistent.pem"}, "cannot read"},
      {{"--insecure"}, "unknown option"},
      {{"--key", "k.pem"}, "belong to --make-list"},
      {{"--make-list", "dir"}, "needs --key and --version"},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = ParseUpdaterOptions(c.parameters);
    EXPECT_TRUE(parsed.error.contains(c.reason))
        << c.parameters.join(' ').toStdString() << ": " << parsed.error.toStdString();
  }
}

}  // namespace
}  // namespace px::updater
