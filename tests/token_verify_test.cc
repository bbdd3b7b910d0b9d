// Registration token checks: tokens signed with the build's key (directly and
// through the lumokit-token tool) against the manager's verifier, which must
// accept exactly the covered opcode and API definition, and against the
// tool's own verify, which must agree with it. The manager refusing tokens
// on its plugin socket is proved in the integration and end-to-end tests.
#include "token_verify.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Service.h"
#include "conformance_token.pb.h"
#include "manager_harness.h"
#include "sdk_fake_manager.h"
#include "token_signer.h"

namespace {

namespace fs = std::filesystem;
using lumokit::test::compact_api_def;
using lumokit::test::LogCapture;
using lumokit::test::make_token;
using lumokit::test::sdk_parse_json;
using lumokit::test::sha1_hex;
using lumokit::test::sign_bytes;
using lumokit::test::sign_token;

const std::string kKeyPem = LUMOKIT_TEST_KEY_PEM;
const std::string kTool = std::string(LUMOKIT_BIN_DIR) + "/lumokit-token";
const char kAuthenticity[] = "Failed to validate token authenticity.";
const char kNotForDef[] = "Token is not valid for provided json api definition.";
const char kNotFor26[] = "Token is not valid for provided opcode: 26";

// Opcode 26 (0x1A) as a plugin would declare it, written compactly.
const char kCameraDef[] =
    R"([{"name":"camera.capture","opcode":"0x1A","subsystems":[{"id":1,"modes":["still","burst"]},{"id":2}]}])";
// The same definition with other spacing, line breaks and member order.
const char kCameraDefSpaced[] = R"([
  {
    "subsystems" : [ { "modes" : [ "still" , "burst" ] , "id" : 1 } ,
                     { "id" : 2 } ],
    "opcode"     : "0x1A",
    "name"       : "camera.capture"
  }
])";
const char kAudioDef[] = R"([{"name":"audio.route","opcode":"0x1B","subsystems":[{"id":7}]}])";

// An "AUTH" message; a null token or definition leaves its member out.
Json::Value auth_message(const Json::Value& token, const std::string& opcode, const Json::Value& api_def) {
  Json::Value message(Json::objectValue);
  message["req_type"] = "AUTH";
  message["Service_Id"] = 102;
  message["Opcode"] = opcode;
  if (!token.isNull()) message["Token"] = token;
  if (!api_def.isNull()) message["api_def"] = api_def;
  return message;
}

// One hex digit changed, so the byte it encodes differs.
std::string flip_digit(std::string token, size_t index) {
  token[index] = token[index] == '0' ? '1' : '0';
  return token;
}

// White space of every kind the verifier skips, spread through the text.
std::string spread_white_space(const std::string& token) {
  static const char kSpaces[] = " \t\n\v\f\r";
  std::string out = "\n  ";
  for (size_t i = 0; i < token.size(); ++i) {
    out.push_back(token[i]);
    if (i % 7 == 3) out.push_back(kSpaces[i % 6]);
  }
  return out + " \r\n";
}

// The verifier's error lines while `log` was capturing.
std::vector<std::string> errors(const LogCapture& log) {
  const std::string prefix = std::string("E/") + kTagLink + ": ";
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets a scratch folder and a way to run the tool in it.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lumokit_token_XXXXXX").string();
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  ToolRun run_tool(const std::string& args) {
    const fs::path out = dir_ / "tool.out";
    const fs::path err = dir_ / "tool.err";
    const int raw = std::system((quoted(kTool) + " " + args + " </dev/null >" + quoted(out.string()) +
                                 " 2>" + quoted(err.string()))
                                    .c_str());
    return {raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
  }

  // The tool's verify of `message` with `key`.
  ToolRun verify(const std::string& key, const Json::Value& message) {
    const std::string path = file("auth.json", Json::writeString(Json::StreamWriterBuilder(), message));
    return run_tool("verify --key " + quoted(key) + " --message " + quoted(path));
  }

  std::string file(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return (dir_ / name).string();
  }

  fs::path dir_;
};

// The manager's verdict and last error line, and the tool's verify agreeing.
TEST_F(TokenTest, VerdictAndReasonForEachKindOfToken) {
  const Json::Value camera = sdk_parse_json(kCameraDef);
  const Json::Value audio = sdk_parse_json(kAudioDef);
  const std::string good = make_token(26, camera);
  const std::string digest = sha1_hex(compact_api_def(camera));
  std::string upper_digest = digest;
  for (char& c : upper_digest) c = static_cast<char>(lumokit::toupper(c));
  Json::Value renamed = camera;  // a member name changed
  renamed[0]["title"] = renamed[0]["name"];
  renamed[0].removeMember("name");
  Json::Value changed = camera;  // a member value changed
  changed[0]["subsystems"][1]["id"] = 3;
  Json::Value listed(Json::arrayValue);
  listed.append(good);
  std::string bad_pair = good;
  bad_pair.replace(600, 2, "zz");
  // A signed byte below 0x10 written as "+d" and as "dg": the base-16
  // conversion reads both as the digit alone, so the token stays valid.
  std::string signed_pair = good, digit_pair = good;
  for (size_t i = 512; i + 1 < good.size(); i += 2) {
    if (good[i] != '0') continue;
    signed_pair.replace(i, 2, std::string("+") + good[i + 1]);
    digit_pair.replace(i, 2, std::string(1, good[i + 1]) + "g");
    break;
  }
  ASSERT_NE(signed_pair, good) << "no signed byte below 0x10 to rewrite";
  // From the tool: one token for two opcodes, one definition file holding the
  // array itself (spaced), the other a whole message; and one token signed
  // with a key of its own, which the owner's verify accepts.
  const std::string camera_file = file("camera.json", kCameraDefSpaced);
  const std::string audio_file = file("audio.json", std::string(R"({"req_type": "AUTH", "api_def": )") + kAudioDef + "}");
  const ToolRun both = run_tool("sign --key " + quoted(kKeyPem) + " --opcode 0x1a --api-def " +
                                quoted(camera_file) + " --opcode 27 --api-def " + quoted(audio_file));
  ASSERT_EQ(both.status, 0) << both.err;
  const std::string own_key = (dir_ / "own.pem").string();
  ASSERT_EQ(run_tool("keygen --out " + quoted(own_key)).status, 0);
  EXPECT_EQ(fs::status(own_key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const ToolRun own =
      run_tool("sign --key " + quoted(own_key) + " --opcode 26 --api-def " + quoted(camera_file));
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(verify(own_key, auth_message(own.out, "26", camera)).out, "OK\n");
  conformance::Token partial;  // names the right digest but lacks the required texts
  (*partial.mutable_op_json())[26] = digest;
  std::string partial_bytes;
  partial.SerializePartialToString(&partial_bytes);

  const struct {
    const char* name;
    Json::Value message;
    const char* error;  // the verifier's last error line; null when it passes
  } cases[] = {
      {"valid", auth_message(good, "26", camera), nullptr},
      {"tool-signed, first opcode", auth_message(both.out, "26", camera), nullptr},
      {"tool-signed, second opcode", auth_message(both.out, "27", audio), nullptr},
      {"tool-signed, definitions swapped", auth_message(both.out, "27", camera), kNotForDef},
      {"tool-signed, opcode not covered", auth_message(both.out, "28", audio),
       "Token is not valid for provided opcode: 28"},
      // The newline the tool writes after the token is white space.
      {"signed with another key", auth_message(own.out, "26", camera), kAuthenticity},
      {"white space throughout", auth_message(spread_white_space(good), "26", camera), nullptr},
      {"api_def spaced differently", auth_message(good, "26", sdk_parse_json(kCameraDefSpaced)), nullptr},
      {"signature byte flipped", auth_message(flip_digit(good, 10), "26", camera), kAuthenticity},
      {"signed byte flipped", auth_message(flip_digit(good, good.size() - 3), "26", camera), kAuthenticity},
      {"odd trailing digit", auth_message(good + "0", "26", camera), kAuthenticity},
      // "0x1A" reads as decimal 0.
      {"opcode given in hex", auth_message(good, "0x1A", camera),
       "Token is not valid for provided opcode: 0x1A"},
      {"opcode not a number", auth_message(good, "abc", camera), "Opcode is not valid: abc"},
      {"member value changed", auth_message(good, "26", changed), kNotForDef},
      {"member name changed", auth_message(good, "26", renamed), kNotForDef},
      {"api_def missing", auth_message(good, "26", Json::Value()), kNotForDef},
      {"upper-case digest", auth_message(sign_token(kKeyPem, {{26, upper_digest}}), "26", camera), kNotForDef},
      {"511 digits and white space",
       auth_message(spread_white_space(good.substr(0, 511)) + std::string(40, ' '), "26", camera),
       "Invalid token."},
      {"token missing", auth_message(Json::Value(), "26", camera), "Invalid token."},
      {"token not text", auth_message(listed, "26", camera), "Invalid token."},
      {"pair without hex digit", auth_message(bad_pair, "26", camera), "Invalid token."},
      {"pair with a sign", auth_message(signed_pair, "26", camera), nullptr},
      {"pair with one digit", auth_message(digit_pair, "26", camera), nullptr},
      // Exactly 512 digits: long enough, covers nothing.
      {"signed empty message", auth_message(sign_bytes(kKeyPem, ""), "26", camera), kNotFor26},
      {"signed bytes not a token",
       auth_message(sign_bytes(kKeyPem, std::string("\xff\xff\xff\x07 garbage", 12)), "26", camera), kNotFor26},
      {"token lacks required fields", auth_message(sign_bytes(kKeyPem, partial_bytes), "26", camera),
       kNotFor26},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    {
      LogCapture log;
      EXPECT_EQ(verify_registration_token(c.message), c.error == nullptr ? 0 : -1);
      lines = errors(log);
    }
    EXPECT_EQ(lines.empty() ? "" : lines.back(), c.error == nullptr ? "" : c.error);
    const ToolRun run = verify(kKeyPem, c.message);
    EXPECT_EQ(run.status, c.error == nullptr ? 0 : 1) << run.err;
    EXPECT_EQ(run.out, std::string(c.error == nullptr ? "OK" : c.error) + "\n");
  }
}

// Plugins register on their own handler threads; the shared built-in key
// must serve them all at once, from the very first verification.
TEST(TokenConcurrency, ParallelVerificationsKeepTheirVerdicts) {
  const Json::Value camera = sdk_parse_json(kCameraDef);
  const Json::Value good = auth_message(make_token(26, camera), "26", camera);
  const Json::Value forged = auth_message(flip_digit(make_token(26, camera), 20), "26", camera);
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < 25; ++i) {
        const bool use_good = (i + t) % 2 == 0;
        if (verify_registration_token(use_good ? good : forged) != (use_good ? 0 : -1)) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST_F(TokenTest, PublicKeyTextsMatchTheEmbeddedKey) {
  const ToolRun run = run_tool("pubkey-hex --key " + quoted(kKeyPem));
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::string modulus, exponent;
  std::getline(lines, modulus);
  std::getline(lines, exponent);
  ASSERT_EQ(modulus.size(), 514u);
  EXPECT_EQ(modulus.substr(0, 2), "00");
  EXPECT_EQ(modulus.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(exponent, "010001");
  const std::string header =
      read_file(fs::path(LUMOKIT_BIN_DIR).parent_path() / "generated" / "lumokit_token_key.h");
  EXPECT_NE(header.find("\"" + modulus + "\""), std::string::npos);
  EXPECT_NE(header.find("\"" + exponent + "\""), std::string::npos);
}

TEST_F(TokenTest, ToolRefusesBadArgumentsAndFiles) {
  const std::string key = quoted(kKeyPem);
  const std::string def = quoted(file("camera.json", kCameraDef));
  const std::string sign = "sign --key " + key + " --opcode ";
  const std::pair<std::string, std::string> calls[] = {  // arguments, part of the error
      {"", "Usage: lumokit-token"},
      {"frob", "unknown command: frob"},
      {sign + "26", "each --opcode needs one --api-def"},
      {sign + "0x1g --api-def " + def, "not an opcode"},
      {sign + "4294967296 --api-def " + def, "not an opcode"},
      {sign + "26 --api-def " + def + " --opcode 0x1A --api-def " + def, "given more than once"},
      {sign + "26 --api-def " + quoted(file("broken.json", "{\"api_def\": [")), "not valid JSON"},
      {"sign --key /nonexistent/key.pem --opcode 26 --api-def " + def, "cannot open"},
      {"sign --key " + quoted(file("not-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n")) +
           " --opcode 26 --api-def " + def,
       "no unencrypted key"},
      {"verify --key " + key, "missing --message"},
      {"verify --key " + key + " --message " + def, "not a JSON object"},
      {"pubkey-hex --key", "--key needs a value"},
      {"pubkey-hex --key " + key + " --out x", "unknown option for pubkey-hex: --out"},
      {"keygen --out " + quoted(file("taken.pem", "")), "cannot create"},
  };
  for (const auto& [args, error_part] : calls) {
    const ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 2) << args;
    EXPECT_NE(run.err.find(error_part), std::string::npos) << args << "\n" << run.err;
    EXPECT_TRUE(run.out.empty()) << args;
  }
}

}  // namespace
