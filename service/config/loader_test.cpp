/*
 * Tests the loader with real files, environment variables and a fake etcd source. The store, the
 * connector and the environment belong to the whole process, so the LoaderTest fixture clears the
 * first two before each of its tests, gives each a directory of its own, and removes the variables
 * set through env_ afterwards. The small records supply the fields that the scans decode into and
 * that the unknown-key checks compare with. Error texts are compared whole, so a changed prefix or
 * wrapping order breaks them.
 */
#include "service/config/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/util/aaes/aaes.h"
#include "service/json/duration.h"
#include "service/json/value.h"

namespace service::config {
namespace {

namespace fs = std::filesystem;

// Nested in Settings and Keyed. Metadata is a plain map, not a record, so whatever keys lie under
// it count as known.
struct Inner {
  std::string Password;
  std::int64_t Port = 0;
  std::map<std::string, std::string> Metadata;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Inner, Password, "Password"), JSON_FIELD(Inner, Port, "Port"),
                           JSON_FIELD(Inner, Metadata, "Metadata"));
  }
};

struct Settings {
  std::string Name;
  std::int64_t Count = 0;
  bool Enable = false;
  std::vector<std::string> Addrs;
  json::Duration Interval;
  Inner Db;

  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Settings, Name, "Name"), JSON_FIELD(Settings, Count, "Count"),
                           JSON_FIELD(Settings, Enable, "Enable"), JSON_FIELD(Settings, Addrs, "Addrs"),
                           JSON_FIELD(Settings, Interval, "Interval"), JSON_FIELD(Settings, Db, "Db"));
  }
};

// The single top-level key keeps the tests' variables, named "LoaderTest...", apart from those the
// process already has.
struct Root {
  Settings LoaderTest;

  static constexpr auto JsonFields() { return std::make_tuple(JSON_FIELD(Root, LoaderTest, "LoaderTest")); }
};

// Environment variables set for one test and removed after it.
class Env {
 public:
  ~Env() {
    for (const auto& name : names_) unsetenv(name.c_str());
  }
  void Set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }

 private:
  std::vector<std::string> names_;
};

class LoaderTest : public ::testing::Test {
 protected:
  // A store or connector left by an earlier test would change the result of the next. With the
  // null connector the etcd layer fails until a test installs its own.
  void SetUp() override {
    ResetStore();
    SetEtcdConnector(nullptr);
    static std::atomic<int> counter{0};
    // The process id separates test programs running at once, the counter the tests within one.
    dir_ = fs::temp_directory_path() / ("loader_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    SetEtcdConnector(nullptr);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path is returned.
    std::ofstream(path) << text;
    return path.string();
  }
  fs::path dir_;
  Env env_;
};

// An empty result means that nothing was thrown, so comparing with an expected text also fails
// when the error is missing.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const std::string kKey = "0123456789abcdef0123456789ABCDEF";

std::string AesValue(const std::string& plain, const std::string& key) {
  return "AES(" + util::aaes::Encrypt(plain, key) + ")";
}

TEST(MergeMaps, KeysInAnyCaseMapsMergeListsReplace) {
  Value store = Value::object();
  MergeMaps(store, Value::parse(R"({"App":{"Redis":{"Addrs":["a","b"],"Type":"x"},"Meta":{"K":"v"}}})"));
  // Against the map above, "ADDRS" replaces the list whole, "type" survives because it is not
  // mentioned, the text for "Meta" is ignored because a map is stored, and "New" is added.
  MergeMaps(store, Value::parse(R"({"APP":{"redis":{"ADDRS":["c"]},"Meta":"text","New":1}})"));
  EXPECT_EQ(store, Value::parse(R"({"app":{"redis":{"addrs":["c"],"type":"x"},"meta":{"k":"v"},"new":1}})"));
}

TEST(DecodeDocument, FormatsByExtension) {
  EXPECT_EQ(DecodeDocument("c.json", "json", R"({"A":{"B":[1,"x"]}})"), Value::parse(R"({"A":{"B":[1.0,"x"]}})"));
  const Value yaml = DecodeDocument("c.yaml", "yaml", "A:\n  Port: 8080\n  On: true\n  Quoted: \"12\"\n  L: [a, b]\n  N: ~\n");
  EXPECT_EQ(yaml["A"]["Port"], 8080);
  EXPECT_EQ(yaml["A"]["On"], true);
  EXPECT_EQ(yaml["A"]["Quoted"], "12");
  EXPECT_EQ(yaml["A"]["L"], Value::parse(R"(["a","b"])"));
  EXPECT_TRUE(yaml["A"]["N"].is_null());
  EXPECT_EQ(DecodeDocument("e.yaml", "yaml", ""), Value::object());
  // The text passed below is never parsed: the extension alone decides, and "yml" is not taken for
  // "yaml".
  const struct {
    std::string name, ext, error;
  } failures[] = {
      {"config.toml", "toml", "unsupported key: config.toml format: toml"},
      {"config.yml", "yml", "unsupported key: config.yml format: yml"},
      {"config.xml", "xml", "xml: a document cannot be decoded into the configuration map"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(ErrorOf([&] { DecodeDocument(f.name, f.ext, "<a/>"); }), f.error);
  }
}

TEST_F(LoaderTest, FileErrorsNameTheStepTheFileAndTheKey) {
  Root root;
  const struct {
    std::string name, text, error;
  } cases[] = {
      {"config.toml", "a = 1", "load本地配置错误: unsupported key: config.toml format: toml"},
      {"config.xml", "<a/>", "load本地配置错误: xml: a document cannot be decoded into the configuration map"},
      {"bad.json", "{", "load本地配置错误: bad.json: unexpected end of JSON input"},
      {"bad.yaml", "a: [", "load本地配置错误: bad.yaml: yaml-cpp: error at line 1, column 1: end of sequence flow not found"},
      {"list.json", "[1]", "load本地配置错误: cannot decode list.json into the configuration map: not a map"},
      {"type.yaml", "LoaderTest:\n  Count: many\n",
       "解析本地配置到结构体错误: 1 error(s) decoding:\n\n* 'LoaderTest.Count' expected type 'int64', got "
       "unconvertible type 'string', value: 'many'"},
  };
  for (const auto& c : cases) {
    // The other cases fail before anything is merged, but type.yaml reaches the store and fails in
    // decoding. Clearing it each time keeps the cases independent of their order.
    ResetStore();
    EXPECT_EQ(ErrorOf([&] { ScanFile(Write(c.name, c.text), root); }), c.error);
  }
  const std::string missing = (dir_ / "missing.yaml").string();
  EXPECT_EQ(ErrorOf([&] { ScanFile(missing, root); }),
            "load本地配置错误: open " + missing + ": no such file or directory");
}

TEST_F(LoaderTest, LenientValuesAndEnvironmentOverFile) {
  // The file uses lower-case keys and loose types: a quoted number and flag, and a single text
  // where a list is expected. All of it must decode before the variables are merged.
  const std::string file = Write("config.yaml",
                                 "loadertest:\n  name: file\n  count: \"42\"\n  enable: \"true\"\n"
                                 "  interval: 30s\n  addrs: a1\n  db:\n    port: 1\n    password: ENC(c2VjcmV0)\n"
                                 "    metadata:\n      k: v\n");
  env_.Set("LoaderTest.Name", "env");
  env_.Set("LOADERTEST.DB.PORT", "5432");
  env_.Set("LoaderTest.Addrs", "a,b,c");
  // The store already holds a map here, so this text is ignored and k: v remains.
  env_.Set("LoaderTest.Db.Metadata", "not a map");
  env_.Set("LoaderTest.Db.Password", "AES(kept)");
  Root root;
  ScanFile(file, root);
  const Settings& s = root.LoaderTest;
  EXPECT_EQ(s.Name, "env");
  EXPECT_EQ(s.Count, 42);
  EXPECT_TRUE(s.Enable);
  EXPECT_EQ(s.Interval, std::chrono::seconds(30));
  EXPECT_EQ(s.Addrs, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.Db.Port, 5432);
  EXPECT_EQ(s.Db.Password, "AES(kept)");  // environment values are never decrypted
  EXPECT_EQ(s.Db.Metadata, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(Get("loadertest.DB"), Store()["loadertest"]["db"]);
  EXPECT_EQ(Get("LoaderTest.Missing"), Value::object());
  EXPECT_EQ(Get("LoaderTest.Name"), Value::object());
}

// What a misspelt key looks like to the loading: ignored, so named apart.
struct Extra {
  std::string Zone;
  static constexpr auto JsonFields() { return std::make_tuple(JSON_FIELD(Extra, Zone, "zone")); }
};
// Its members meet different rules of AddKnownKeys: the optional is unwrapped and its keys
// checked, the inlined record adds its keys one level up, and the key "-" keeps Hidden out of the
// known keys.
struct Keyed {
  std::string Host;
  std::optional<Inner> Backup;
  Extra Inlined;
  std::string Hidden;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(Keyed, Host, "host"), JSON_FIELD(Keyed, Backup, "Backup"),
                           JSON_FIELD(Keyed, Inlined, "Inlined", json::kInline), JSON_FIELD(Keyed, Hidden, "-"));
  }
};
struct KeyedRoot {
  Settings LoaderTest;
  Keyed Other;
  static constexpr auto JsonFields() {
    return std::make_tuple(JSON_FIELD(KeyedRoot, LoaderTest, "LoaderTest"), JSON_FIELD(KeyedRoot, Other, "Other"));
  }
};

TEST_F(LoaderTest, UnknownFileKeysAreTheOnesNoMemberReads) {
  // A wrong shape is not reported: Addrs is given a map, but whatever lies under a known list
  // member is accepted.
  const std::string file = Write("c.yaml",
                                 "LoaderTest:\n  NAME: a\n  Prot: 1\n  Db:\n    Port: 2\n    Metadata: {any: x}\n"
                                 "    Pasword: p\n  Addrs: {a: 1}\n"
                                 "Other:\n  Host: h\n  zone: z\n  Hidden: h\n  Backup: {Port: 3, Prt: 4}\n"
                                 "Misspelt: 1\n");
  std::vector<std::string> keys;
  for (const UnknownKey& unknown : UnknownFileKeys<KeyedRoot>(file)) {
    EXPECT_EQ(unknown.file, file);
    keys.push_back(unknown.key);
  }
  // In key order at each level, not in file order: Db comes before Prot although the file has Prot
  // first.
  EXPECT_EQ(keys, (std::vector<std::string>{"LoaderTest.Db.Pasword", "LoaderTest.Prot", "Misspelt", "Other.Backup.Prt",
                                            "Other.Hidden"}));
  Write("d.json", R"({"Other":{"Hots":"h"}})");
  EXPECT_EQ(UnknownFileKeys<KeyedRoot>(dir_.string()).size(), 6u) << "every document of a directory";
}

TEST_F(LoaderTest, UnknownEnvKeysAreTheKeyPathsNoMemberReads) {
  env_.Set("LoaderTest.Name", "a");
  env_.Set("loadertest.DB.port", "2");
  env_.Set("LoaderTest.Db.Metadata.any", "x");
  env_.Set("Other.inlined.zone", "z");  // an inlined record has no key of its own
  env_.Set("LoaderTest.Db.Pasword", "p");
  env_.Set("LoaderTest.Swager", "true");
  env_.Set("Other.Zone", "z");
  env_.Set("Misspelt.Key", "1");
  env_.Set("LoaderTestOnly", "1");  // no dot: any variable of the process, not checked
  std::vector<std::string> keys;
  for (const std::string& key : UnknownEnvKeys<KeyedRoot>()) {
    // The process may carry dotted variables of its own, which would be reported too.
    if (key.starts_with("LoaderTest") || key.starts_with("loadertest") || key.starts_with("Other") ||
        key.starts_with("Misspelt")) {
      keys.push_back(key);
    }
  }
  // The whole variable is named even where the unknown part is in the middle: it is
  // "Other.inlined" that no member reads.
  EXPECT_EQ(keys, (std::vector<std::string>{"LoaderTest.Db.Pasword", "LoaderTest.Swager", "Misspelt.Key",
                                            "Other.inlined.zone"}));
}

TEST_F(LoaderTest, DirectoryFilesInNameOrderLaterWins) {
  // Written in reverse, so the result depends on sorting and not on creation order: b.json is
  // merged second and wins Name, while Interval from a.yaml survives.
  Write("b.json", R"({"LoaderTest":{"Name":"b","Count":2}})");
  Write("a.yaml", "LoaderTest:\n  Name: a\n  Interval: 1500000000\n");
  // Reading this file would fail as an unsupported format, so a successful scan shows that it is
  // skipped.
  Write(".hidden.toml", "ignored");
  Root root;
  ScanFile(dir_.string(), root);
  EXPECT_EQ(root.LoaderTest.Name, "b");
  EXPECT_EQ(root.LoaderTest.Count, 2);
  // A bare number counts as nanoseconds: 1500000000 is 1.5 seconds.
  EXPECT_EQ(root.LoaderTest.Interval.String(), "1.5s");
}

TEST_F(LoaderTest, DecryptionWalk) {
  env_.Set("VESPRIN_CONFIG_KEY", kKey);
  // Brackets with nothing inside give an empty text; without the closing one the value is not a
  // protected text and stays.
  const struct {
    std::string in, out;
  } cases[] = {
      {"ENC(c2VjcmV0)", "secret"}, {"ENC()", ""},           {"ENC(", "ENC("}, {"plain", "plain"},
      {AesValue("db-pass", kKey), "db-pass"}, {"AES(", "AES("},
  };
  for (const auto& c : cases) {
    Value v = Value::parse(R"({"a":[{"b":null}],"n":1})");
    v["a"][0]["b"] = c.in;
    DecryptConfig(v);
    EXPECT_EQ(v["a"][0]["b"], c.out) << c.in;
    EXPECT_EQ(v["n"], 1);
  }
  // In the second case the four characters "c2Vj" are valid and the error points at the "!" at
  // index 4. In the last, they decode to 3 bytes, less than one cipher block.
  const struct {
    std::string in, error;
  } failures[] = {
      {"ENC(!!not base64)", "解析密码错误: illegal base64 data at input byte 0"},
      {"ENC(c2Vj!)", "解析密码错误: illegal base64 data at input byte 4"},
      {AesValue("db-pass", "ABCDEF0123456789abcdef0123456789"), "解析密码错误: 加密字符串错误！"},
      {"AES(c2Vj)", "解析密码错误: crypto/cipher: input not full blocks"},
  };
  for (const auto& f : failures) {
    Value v = {{"x", f.in}};
    EXPECT_THROW(DecryptConfig(v), DecryptError) << f.in;
    // Repeating the call on v works because a failed decryption leaves the text in place.
    EXPECT_EQ(ErrorOf([&] { DecryptConfig(v); }), f.error);
  }
}

TEST_F(LoaderTest, ConfigurationKeySources) {
  unsetenv("VESPRIN_CONFIG_KEY");
  unsetenv("VESPRIN_CONFIG_KEY_FILE");
  Value v = {{"x", AesValue("p", kKey)}};
  EXPECT_EQ(ErrorOf([&] { DecryptConfig(v); }),
            "解析密码错误: no configuration key: set VESPRIN_CONFIG_KEY or VESPRIN_CONFIG_KEY_FILE");
  env_.Set("VESPRIN_CONFIG_KEY_FILE", Write("key", kKey + "\n"));
  DecryptConfig(v);
  EXPECT_EQ(v["x"], "p");
  env_.Set("VESPRIN_CONFIG_KEY_FILE", (dir_ / "nokey").string());
  EXPECT_THROW(ConfigKey(), DecryptError);
}

TEST_F(LoaderTest, ProtectedValueFailureIsNotWrapped) {
  Root root;
  const std::string file = Write("c.yaml", "LoaderTest:\n  Name: ENC(%%%)\n");
  // A wrapped error would have another type, so this checks that ScanFile lets DecryptError
  // through.
  EXPECT_THROW(ScanFile(file, root), DecryptError);
}

// An etcd connection that serves fixed documents.
class FakeEtcd : public EtcdSource {
 public:
  explicit FakeEtcd(std::vector<EtcdDocument> docs) : docs_(std::move(docs)) {}
  std::vector<EtcdDocument> Read(const std::string& prefix) override {
    std::vector<EtcdDocument> out;
    for (const auto& d : docs_) {
      if (d.key.starts_with(prefix)) out.push_back(d);
    }
    return out;
  }

 private:
  std::vector<EtcdDocument> docs_;
};

TEST_F(LoaderTest, EtcdLayer) {
  Root root;
  const std::string file = Write("c.yaml", "LoaderTest:\n  Name: file\n");
  etcd::Config none;
  Scan(file, "", root, none);  // no endpoints: no etcd layer at all
  EXPECT_EQ(root.LoaderTest.Name, "file");

  etcd::Config settings;
  settings.Endpoints = {"127.0.0.1:1"};
  // No connector is installed either, so this also shows that the empty key is noticed first.
  EXPECT_EQ(ErrorOf([&] { Scan(file, "", root, settings); }), "读etcd配置错误: etcd configuration key is empty");
  EXPECT_EQ(ErrorOf([&] { Scan(file, "/cfg/", root, settings); }),
            "读配置,etcd连接创建错误: etcd client not built into this program (etcd 127.0.0.1:1)");

  SetEtcdConnector([](const etcd::Config& c) -> std::unique_ptr<EtcdSource> {
    if (c.Endpoints.empty()) throw std::runtime_error("no endpoints");
    // The third document lies outside the prefix; were it read, Count would be 9 instead of 7.
    return std::make_unique<FakeEtcd>(std::vector<EtcdDocument>{
        {"/cfg/a.json", R"({"LoaderTest":{"Name":"etcd","Count":7}})"},
        {"/cfg/b.yaml", "LoaderTest:\n  Enable: true\n"},
        {"/other/c.json", R"({"LoaderTest":{"Count":9}})"},
    });
  });
  // The scans above left the file's values in the store; clearing it makes Name come from this
  // scan.
  ResetStore();
  Root loaded;
  Scan(file, "/cfg/", loaded, settings);
  EXPECT_EQ(loaded.LoaderTest.Name, "file");  // the file wins over etcd
  EXPECT_EQ(loaded.LoaderTest.Count, 7);      // keys only etcd sets survive
  EXPECT_TRUE(loaded.LoaderTest.Enable);

  SetEtcdConnector([](const etcd::Config&) -> std::unique_ptr<EtcdSource> {
    return std::make_unique<FakeEtcd>(std::vector<EtcdDocument>{{"/cfg/a.toml", "x"}});
  });
  EXPECT_EQ(ErrorOf([&] { Scan(file, "/cfg/", loaded, settings); }),
            "load etcd配置错误: unsupported key: /cfg/a.toml format: toml");
}

}  // namespace
}  // namespace service::config
