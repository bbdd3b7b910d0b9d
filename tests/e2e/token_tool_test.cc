// lumokit-token's commands: a key of one's own made and used, the embedded
// key's texts, and refused arguments and files. The verdicts themselves are
// the verifier's, tested in tests/token_verify_test.cc.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "e2e_rig.h"
#include "ipc/json_text.h"

namespace lumokit::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kKeyPem = LUMOKIT_TEST_KEY_PEM;
const char kCameraDef[] = R"([{"name":"camera.capture","opcode":"0x1A","subsystems":[{"id":1},{"id":2}]}])";
const char kAudioDef[] = R"([{"name":"audio.route","opcode":"0x1B","subsystems":[{"id":7}]}])";

struct ToolRun {
  int status;
  std::string out, err;
};

class TokenTool : public ::testing::Test {
 protected:
  ToolRun run(const std::vector<std::string>& args) {
    ToolRun r;
    r.status = run_to_end(bin_path("lumokit-token"), args, &r.out, &r.err);
    return r;
  }
  // A file in the test's folder.
  std::string file(const std::string& name, const std::string& content) {
    std::ofstream(dir_.path() + "/" + name, std::ios::binary) << content;
    return dir_.path() + "/" + name;
  }
  TempDir dir_;
};

// A key of one's own: made, used to sign two opcodes (one definition file
// holding the array itself, spaced, the other a whole message), and the
// token checked with that key and with the build's.
TEST_F(TokenTool, SignsAndVerifiesWithTheKeyItIsGiven) {
  const std::string own_key = dir_.path() + "/own.pem";
  ASSERT_EQ(run({"keygen", "--out", own_key}).status, 0);
  EXPECT_EQ(fs::status(own_key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const ToolRun signed_run =
      run({"sign", "--key", own_key, "--opcode", "0x1a", "--api-def",
           file("camera.json", parse(kCameraDef).toStyledString()), "--opcode", "27", "--api-def",
           file("audio.json", std::string(R"({"req_type": "AUTH", "api_def": )") + kAudioDef + "}")});
  ASSERT_EQ(signed_run.status, 0) << signed_run.err;
  const struct {
    std::string key, opcode, def, out;
    int status;
  } checks[] = {
      {own_key, "26", kCameraDef, "OK\n", 0},
      {own_key, "27", kAudioDef, "OK\n", 0},
      {kKeyPem, "26", kCameraDef, "Failed to validate token authenticity.\n", 1},
  };
  for (const auto& check : checks) {
    Json::Value message = parse(R"({"req_type":"AUTH","Service_Id":102})");
    message["Opcode"] = check.opcode;
    message["Token"] = signed_run.out;  // the newline the tool writes after it is white space
    message["api_def"] = parse(check.def);
    const ToolRun verified = run({"verify", "--key", check.key, "--message", file("auth.json", ipc::write_json(message))});
    EXPECT_EQ(verified.status, check.status) << verified.err;
    EXPECT_EQ(verified.out, check.out);
    EXPECT_EQ(verified.err, "");
  }
}

// The two lines are the texts the build embeds from the same key.
TEST_F(TokenTool, PublicKeyTextsMatchTheEmbeddedKey) {
  const ToolRun printed = run({"pubkey-hex", "--key", kKeyPem});
  ASSERT_EQ(printed.status, 0) << printed.err;
  const size_t newline = printed.out.find('\n');
  ASSERT_NE(newline, std::string::npos) << printed.out;
  const std::string header = read_file(bin_path("../generated/lumokit_token_key.h"));
  EXPECT_NE(header.find("\"" + printed.out.substr(0, newline) + "\";"), std::string::npos) << printed.out;
  EXPECT_EQ(printed.out.substr(newline + 1), "010001\n");
}

TEST_F(TokenTool, RefusesBadArgumentsAndFiles) {
  const std::string def = file("camera.json", kCameraDef);
  const std::vector<std::string> sign = {"sign", "--key", kKeyPem, "--opcode"};
  const auto signing = [&](std::vector<std::string> rest) {
    rest.insert(rest.begin(), sign.begin(), sign.end());
    return rest;
  };
  const std::pair<std::vector<std::string>, std::string> calls[] = {  // arguments, part of the error
      {{}, "Usage: lumokit-token"},
      {{"frob"}, "unknown command: frob"},
      {signing({"26"}), "each --opcode needs one --api-def"},
      {signing({"0x1g", "--api-def", def}), "not an opcode"},
      {signing({"4294967296", "--api-def", def}), "not an opcode"},
      {signing({"26", "--api-def", def, "--opcode", "0x1A", "--api-def", def}), "given more than once"},
      {signing({"26", "--api-def", file("broken.json", "{\"api_def\": [")}), "not valid JSON"},
      // Nested far past the JSON reader's limit: refused, not a crash.
      {signing({"26", "--api-def", file("deep.json", "{\"apis\":" + std::string(100000, '[') +
                                                         std::string(100000, ']') + "}")}),
       "not valid JSON"},
      {{"sign", "--key", "/nonexistent/key.pem", "--opcode", "26", "--api-def", def}, "cannot open"},
      {{"sign", "--key", file("not-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n"), "--opcode", "26", "--api-def", def},
       "no unencrypted key"},
      {{"verify", "--key", kKeyPem}, "missing --message"},
      {{"verify", "--key", kKeyPem, "--message", def}, "not a JSON object"},
      {{"pubkey-hex", "--key"}, "--key needs a value"},
      {{"pubkey-hex", "--key", kKeyPem, "--out", "x"}, "unknown option for pubkey-hex: --out"},
      {{"keygen", "--out", file("taken.pem", "")}, "cannot create"},
  };
  for (const auto& [args, error_part] : calls) {
    const ToolRun refused = run(args);
    EXPECT_EQ(refused.status, 2) << error_part;
    EXPECT_NE(refused.err.find(error_part), std::string::npos) << error_part << "\n" << refused.err;
    EXPECT_TRUE(refused.out.empty()) << error_part;
  }
}

}  // namespace
}  // namespace lumokit::e2e
