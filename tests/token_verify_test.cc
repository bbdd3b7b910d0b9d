// Registration token checks, end to end: tokens signed with the build's key
// (directly and through the lumokit-token tool) against the manager's
// verifier, which must accept exactly the covered opcode and API definition.
#include "token_verify.h"

#include <android/log.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <lumokit/host_platform.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Service.h"
#include "conformance_token.pb.h"
#include "token_signer.h"

namespace {

namespace fs = std::filesystem;
using lumokit::test::compact_api_def;
using lumokit::test::make_token;
using lumokit::test::sha1_hex;
using lumokit::test::sign_bytes;
using lumokit::test::sign_token;

const std::string kKeyPem = LUMOKIT_TEST_KEY_PEM;
const std::string kTool = std::string(LUMOKIT_BIN_DIR) + "/lumokit-token";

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

Json::Value parse_json(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string error;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &error)) {
    throw std::runtime_error("test JSON does not parse: " + error);
  }
  return value;
}

Json::Value auth_message(const Json::Value& token, const std::string& opcode,
                         const Json::Value& api_def) {
  Json::Value message(Json::objectValue);
  message["req_type"] = "AUTH";
  message["Service_Id"] = 102;
  message["Opcode"] = opcode;
  message["Token"] = token;
  message["api_def"] = api_def;
  return message;
}

Json::Value camera_message(const std::string& token) {
  return auth_message(token, "26", parse_json(kCameraDef));
}

// One hex digit changed, so the byte it encodes differs.
std::string flip_digit(std::string token, size_t index) {
  token[index] = token[index] == '0' ? '1' : '0';
  return token;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(lumokit::toupper(c));
  return text;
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

// A conformance::Token that names the right digest but lacks its required
// text fields.
std::string token_without_required_fields() {
  conformance::Token token;
  (*token.mutable_op_json())[26] = sha1_hex(compact_api_def(parse_json(kCameraDef)));
  std::string bytes;
  token.SerializePartialToString(&bytes);
  return sign_bytes(kKeyPem, bytes);
}

// Error lines under the registry's tag, in order, while the capture lives.
class ErrorLog {
 public:
  ErrorLog() {
    id_ = lumokit::host::add_log_hook(
        [this](int prio, const std::string& tag, const std::string& msg) {
          if (prio != ANDROID_LOG_ERROR || tag != kTagLink) return;
          std::lock_guard<std::mutex> lock(mtx_);
          lines_.push_back(msg);
        });
  }
  ~ErrorLog() { lumokit::host::remove_log_hook(id_); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mtx_);
    return lines_;
  }

 private:
  int id_ = 0;
  std::mutex mtx_;
  std::vector<std::string> lines_;
};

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

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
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
    const std::string command = quoted(kTool) + " " + args + " </dev/null >" +
                                quoted(out.string()) + " 2>" + quoted(err.string());
    ToolRun run;
    const int raw = std::system(command.c_str());
    run.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = read_file(out);
    run.err = read_file(err);
    return run;
  }

  std::string file(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    write_file(path, content);
    return path.string();
  }

  fs::path dir_;
};

struct TokenCase {
  const char* name;
  std::function<Json::Value()> message;
  int32_t result;
  const char* last_error;  // the verifier's last error line; null when it passes
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

std::vector<TokenCase> token_cases() {
  return {
      {"valid", [] { return camera_message(make_token(26, parse_json(kCameraDef))); }, 0, nullptr},
      {"second_opcode_of_two",
       [] {
         const std::string token =
             sign_token(kKeyPem, {{26, sha1_hex(compact_api_def(parse_json(kCameraDef)))},
                                  {27, sha1_hex(compact_api_def(parse_json(kAudioDef)))}});
         return auth_message(token, "27", parse_json(kAudioDef));
       },
       0, nullptr},
      {"white_space_throughout",
       [] { return camera_message(spread_white_space(make_token(26, parse_json(kCameraDef)))); }, 0,
       nullptr},
      {"api_def_spaced_differently",
       [] {
         return auth_message(make_token(26, parse_json(kCameraDef)), "26",
                             parse_json(kCameraDefSpaced));
       },
       0, nullptr},
      {"signature_byte_flipped",
       [] { return camera_message(flip_digit(make_token(26, parse_json(kCameraDef)), 10)); }, -1,
       "Failed to validate token authenticity."},
      {"signed_byte_flipped",
       [] {
         const std::string token = make_token(26, parse_json(kCameraDef));
         return camera_message(flip_digit(token, token.size() - 3));
       },
       -1, "Failed to validate token authenticity."},
      {"odd_trailing_digit",
       [] { return camera_message(make_token(26, parse_json(kCameraDef)) + "0"); }, -1,
       "Failed to validate token authenticity."},
      {"opcode_not_covered",
       [] {
         return auth_message(make_token(26, parse_json(kCameraDef)), "27", parse_json(kCameraDef));
       },
       -1, "Token is not valid for provided opcode: 27"},
      {"opcode_given_in_hex",  // "0x1A" reads as decimal 0
       [] {
         return auth_message(make_token(26, parse_json(kCameraDef)), "0x1A",
                             parse_json(kCameraDef));
       },
       -1, "Token is not valid for provided opcode: 0x1A"},
      {"opcode_not_a_number",
       [] {
         return auth_message(make_token(26, parse_json(kCameraDef)), "abc", parse_json(kCameraDef));
       },
       -1, "Opcode is not valid: abc"},
      {"member_value_changed",
       [] {
         Json::Value def = parse_json(kCameraDef);
         const std::string token = make_token(26, def);
         def[0]["subsystems"][1]["id"] = 3;
         return auth_message(token, "26", def);
       },
       -1, "Token is not valid for provided json api definition."},
      {"member_name_changed",
       [] {
         Json::Value def = parse_json(kCameraDef);
         const std::string token = make_token(26, def);
         def[0]["title"] = def[0]["name"];
         def[0].removeMember("name");
         return auth_message(token, "26", def);
       },
       -1, "Token is not valid for provided json api definition."},
      {"api_def_missing",
       [] {
         Json::Value message = camera_message(make_token(26, parse_json(kCameraDef)));
         message.removeMember("api_def");
         return message;
       },
       -1, "Token is not valid for provided json api definition."},
      {"upper_case_digest",
       [] {
         const std::string digest = upper(sha1_hex(compact_api_def(parse_json(kCameraDef))));
         return camera_message(sign_token(kKeyPem, {{26, digest}}));
       },
       -1, "Token is not valid for provided json api definition."},
      {"digits_511_and_white_space",
       [] {
         const std::string token = make_token(26, parse_json(kCameraDef)).substr(0, 511);
         return camera_message(spread_white_space(token) + std::string(40, ' '));
       },
       -1, "Invalid token."},
      {"token_missing",
       [] {
         Json::Value message = camera_message("");
         message.removeMember("Token");
         return message;
       },
       -1, "Invalid token."},
      {"token_not_text",
       [] {
         Json::Value list(Json::arrayValue);
         list.append(make_token(26, parse_json(kCameraDef)));
         return auth_message(list, "26", parse_json(kCameraDef));
       },
       -1, "Invalid token."},
      {"pair_without_hex_digit",
       [] {
         std::string token = make_token(26, parse_json(kCameraDef));
         token.replace(600, 2, "zz");
         return camera_message(token);
       },
       -1, "Invalid token."},
      {"signed_empty_message",  // exactly 512 digits: long enough, covers nothing
       [] { return camera_message(sign_bytes(kKeyPem, "")); }, -1,
       "Token is not valid for provided opcode: 26"},
      {"signed_bytes_not_a_token",
       [] {
         return camera_message(sign_bytes(kKeyPem, std::string("\xff\xff\xff\x07 garbage", 12)));
       },
       -1, "Token is not valid for provided opcode: 26"},
      {"token_lacks_required_fields",
       [] { return camera_message(token_without_required_fields()); }, -1,
       "Token is not valid for provided opcode: 26"},
  };
}

class TokenCaseTest : public TokenTest, public ::testing::WithParamInterface<TokenCase> {};

// The manager's verdict and error line, and the tool's verify agreeing with it.
TEST_P(TokenCaseTest, VerdictAndReason) {
  const TokenCase& c = GetParam();
  const Json::Value message = c.message();
  ErrorLog log;
  EXPECT_EQ(verify_registration_token(message), c.result);
  const std::vector<std::string> lines = log.lines();
  if (c.last_error == nullptr) {
    EXPECT_TRUE(lines.empty()) << "unexpected error line: " << lines.front();
  } else {
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_error);
  }

  const std::string path =
      file("auth.json", Json::writeString(Json::StreamWriterBuilder(), message));
  const ToolRun run = run_tool("verify --key " + quoted(kKeyPem) + " --message " + quoted(path));
  if (c.last_error == nullptr) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "OK\n");
  } else {
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, std::string(c.last_error) + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Tokens, TokenCaseTest, ::testing::ValuesIn(token_cases()),
                         [](const ::testing::TestParamInfo<TokenCase>& info) {
                           return info.param.name;
                         });

// Plugins register on their own handler threads; the shared built-in key
// must serve them all at once, from the very first verification.
TEST(TokenConcurrency, ParallelVerificationsKeepTheirVerdicts) {
  const Json::Value good = camera_message(make_token(26, parse_json(kCameraDef)));
  const Json::Value forged = camera_message(flip_digit(make_token(26, parse_json(kCameraDef)), 20));
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const bool use_good = (i + t) % 2 == 0;
        const int32_t result = verify_registration_token(use_good ? good : forged);
        if (result != (use_good ? 0 : -1)) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

TEST_F(TokenTest, ToolSignedTokenCoversEachOpcodeWithItsDefinition) {
  // One file holds the api_def array itself, the other a whole message.
  const std::string camera_file = file("camera.json", kCameraDefSpaced);
  const std::string audio_file =
      file("audio.json", std::string(R"({"req_type": "AUTH", "api_def": )") + kAudioDef + "}");
  const ToolRun sign =
      run_tool("sign --key " + quoted(kKeyPem) + " --opcode 0x1a --api-def " + quoted(camera_file) +
               " --opcode 27 --api-def " + quoted(audio_file));
  ASSERT_EQ(sign.status, 0) << sign.err;
  ASSERT_FALSE(sign.out.empty());
  const std::string token = sign.out.substr(0, sign.out.find('\n'));

  EXPECT_EQ(verify_registration_token(auth_message(token, "26", parse_json(kCameraDef))), 0);
  EXPECT_EQ(verify_registration_token(auth_message(token, "27", parse_json(kAudioDef))), 0);
  ErrorLog log;
  EXPECT_EQ(verify_registration_token(auth_message(token, "27", parse_json(kCameraDef))), -1);
  EXPECT_EQ(verify_registration_token(auth_message(token, "28", parse_json(kAudioDef))), -1);
  const std::vector<std::string> expected = {"Token is not valid for provided json api definition.",
                                             "Token is not valid for provided opcode: 28"};
  EXPECT_EQ(log.lines(), expected);
}

TEST_F(TokenTest, TokenFromAnotherKeyFailsAuthenticity) {
  const std::string other_key = (dir_ / "other.pem").string();
  const ToolRun keygen = run_tool("keygen --out " + quoted(other_key));
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  EXPECT_EQ(fs::status(other_key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const std::string def_file = file("camera.json", kCameraDef);
  const ToolRun sign =
      run_tool("sign --key " + quoted(other_key) + " --opcode 26 --api-def " + quoted(def_file));
  ASSERT_EQ(sign.status, 0) << sign.err;
  const Json::Value message = camera_message(sign.out);  // the newline is white space

  ErrorLog log;
  EXPECT_EQ(verify_registration_token(message), -1);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Failed to validate token authenticity."});

  const std::string message_file =
      file("auth.json", Json::writeString(Json::StreamWriterBuilder(), message));
  const ToolRun with_own_key =
      run_tool("verify --key " + quoted(other_key) + " --message " + quoted(message_file));
  EXPECT_EQ(with_own_key.status, 0) << with_own_key.err;
  EXPECT_EQ(with_own_key.out, "OK\n");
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

struct BadCall {
  std::string args;
  std::string error_part;
};

TEST_F(TokenTest, ToolRefusesBadArgumentsAndFiles) {
  const std::string key = quoted(kKeyPem);
  const std::string def = quoted(file("camera.json", kCameraDef));
  const std::string broken = quoted(file("broken.json", "{\"api_def\": ["));
  const std::string not_key = quoted(file("not-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n"));
  const std::vector<BadCall> calls = {
      {"", "Usage: lumokit-token"},
      {"frob", "unknown command: frob"},
      {"sign --key " + key + " --opcode 26", "each --opcode needs one --api-def"},
      {"sign --key " + key + " --opcode 0x1g --api-def " + def, "not an opcode"},
      {"sign --key " + key + " --opcode 4294967296 --api-def " + def, "not an opcode"},
      {"sign --key " + key + " --opcode 26 --api-def " + def + " --opcode 0x1A --api-def " + def,
       "given more than once"},
      {"sign --key " + key + " --opcode 26 --api-def " + broken, "not valid JSON"},
      {"sign --key /nonexistent/key.pem --opcode 26 --api-def " + def, "cannot open"},
      {"sign --key " + not_key + " --opcode 26 --api-def " + def, "no unencrypted key"},
      {"verify --key " + key, "missing --message"},
      {"verify --key " + key + " --message " + def, "not a JSON object"},
      {"pubkey-hex --key", "--key needs a value"},
      {"pubkey-hex --key " + key + " --out x", "unknown option for pubkey-hex: --out"},
      {"keygen --out " + quoted(file("taken.pem", "")), "cannot create"},
  };
  for (const BadCall& call : calls) {
    const ToolRun run = run_tool(call.args);
    EXPECT_EQ(run.status, 2) << call.args;
    EXPECT_NE(run.err.find(call.error_part), std::string::npos) << call.args << "\n" << run.err;
    EXPECT_TRUE(run.out.empty()) << call.args;
  }
}

}  // namespace
