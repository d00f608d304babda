/*
 * Drives the certificate reloader with real PEM files in a temporary folder and checks which
 * certificate it serves, what it logs and what it reports. Apart from the tests of the background
 * loop and of process exit, passes are run by hand, so a pass happens only when the test asks for
 * it. The fixture's paths, configuration, configurer and broker hook are read when Make() is
 * called, so a test changes them first and creates the reloader afterwards. Files are then
 * rewritten and given explicit modification times, because these times decide whether a pass
 * reloads. The last tests cover the interval parser, the tick arithmetic and the file time helper
 * without a reloader.
 */
#include "certificates/keypair_reloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/tls/keypair.h"
#include "test/support/apiserver_double.h"
#include "test/support/log_capture.h"
#include "test/support/peer_process.h"
#include "test/support/wait_for.h"

namespace zorvik::certificates {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::WaitFor;

// Base for the modification times. Tests set times as offsets from it, so the outcome does not
// depend on the clock or on how fast two writes follow each other.
constexpr int64_t kBaseSeconds = 1'700'000'000;

// mkdtemp overwrites the six X characters in place, which is why it needs a mutable buffer and why
// the same string is returned as the path. The caller removes the folder.
std::string MakeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "zorvik-certs-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Binary mode keeps line endings as they are. A file that cannot be opened gives an empty string,
// not an error; in Generate() the key pair load would then fail.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is closed on return, so a later SetModTime() is not undone by a delayed flush.
// Writing stamps the file with the current time, so a test that cares about the time sets it after
// the last write.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets the modification time, following symbolic links as the reloader does.
void SetModTime(const std::string& path, int64_t seconds, int64_t nanoseconds) {
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
  // modification time. A failed assertion here returns from this helper only, and the calling test
  // goes on.
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// One matching pair as text. leaf_der identifies the certificate: tests compare it with what the
// reloader serves.
struct Pem {
  std::string cert;
  std::string key;
  std::string leaf_der;
};

// A fresh key and certificate from the test PKI; only the texts are kept.
Pem Generate() {
  auto pki = testing::TestPKI::Create();
  if (!pki) throw std::runtime_error(pki.error().message);
  Pem pem{ReadText((*pki)->server_cert()), ReadText((*pki)->server_key()), ""};
  // Parsing the pair here confirms that the two texts belong together and yields the leaf in the
  // same form that Served() returns.
  auto pair = tls::LoadX509KeyPair(pem.cert, pem.key);
  if (!pair) throw std::runtime_error(pair.error().message);
  pem.leaf_der = tls::LeafDer(**pair);
  return pem;
}

// Log lines as "<severity letter> <message>", continuation lines dropped.
std::vector<std::string> Lines(const testing::ScopedCapture& capture) {
  std::vector<std::string> out;
  std::istringstream in(capture.Text());
  for (std::string line; std::getline(in, line);) {
    // The header ends at the first "] " found from index 30 on; a later "] " inside the message
    // stays in the output. Lines of 30 characters or fewer give npos, which also keeps line[0]
    // from being read on an empty line. mark + 2 skips the bracket and the space.
    size_t mark = line.size() > 30 ? line.find("] ", 30) : std::string::npos;
    if (mark == std::string::npos || std::string_view("IWEF").find(line[0]) == std::string_view::npos) continue;
    out.push_back(line.substr(0, 1) + " " + line.substr(mark + 2));
  }
  return out;
}

// Holds the files, the configuration and the collaborators from which Make() builds a reloader. A
// changed configuration is a new object put into conf_, so a reloader made earlier keeps the one
// it was given.
class ReloaderTest : public ::testing::Test {
 protected:
  // Runs once per suite, since generating keys for each test would be wasteful. The derived suite
  // inherits it and gets its own two pairs after the first suite has deleted its pair objects.
  static void SetUpTestSuite() {
    // Only the texts are kept, so a death-test child that exits leaves no files.
    a_ = new Pem(Generate());
    b_ = new Pem(Generate());
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
  }

  // The files start out as pair a. Only the certificate gets a fixed time because it is the
  // watched file, and the 500 nanoseconds leave room to test one nanosecond earlier and one later.
  void SetUp() override {
    dir_ = MakeTempDir();
    UseFiles(dir_ + "/cert.pem", dir_ + "/key.pem");
    WriteText(cert_path_, a_->cert);
    WriteText(key_path_, a_->key);
    SetModTime(cert_path_, kBaseSeconds, 500);
  }
  // Reloaders are locals of the test bodies, so they have been released before the folder
  // disappears. A loop still running here would find its certificate missing, which ends the
  // process.
  void TearDown() override { fs::remove_all(dir_); }

  // The parameters are taken by value so that the members themselves can be passed in, as
  // WithBroker() does. It creates no files, and it has no effect on a reloader that already
  // exists.
  void UseFiles(std::string cert_path, std::string key_path) {
    cert_path_ = std::move(cert_path);
    key_path_ = std::move(key_path);
    auto conf = std::make_shared<config::ZorvikServiceConfig>();
    conf->CertPath = cert_path_;
    conf->KeyPath = key_path_;
    // The section exists only in broker tests; without it the reloader does not register. The name
    // "w" and the URL "u" reappear in the expected log lines.
    if (with_broker_) conf->TuskenoConfig = std::make_shared<config::TuskenoConfig>(config::TuskenoConfig{"w", "u"});
    conf_ = conf;
  }
  // The flag has to be set before the configuration is rebuilt. It stays set, so later calls of
  // UseFiles() keep the broker section.
  void WithBroker() {
    with_broker_ = true;
    UseFiles(cert_path_, key_path_);
  }

  // A reloader whose passes the test drives through onTick().
  std::shared_ptr<keypairReloader> Make(ReloaderOptions options = {
                                            .interval = std::chrono::hours(1), .stat = nullptr, .start_loop = false}) {
    // The hook is copied at this point, so a test assigns configure_tuskeno_ before calling
    // Make(). A hook given in the options takes precedence.
    if (!options.configure_tuskeno) options.configure_tuskeno = configure_tuskeno_;
    auto r = NewKeypairReloader(conf_, configurer_, std::move(options));
    // ASSERT macros cannot be used in a function that returns a value, so a failed creation is
    // recorded here and null is returned. A test that must not go on with null asserts on the
    // result.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : nullptr;
  }

  // Asks for the certificate through the same hook a handshake would use instead of reading the
  // reloader's state. A failure or a null pair gives an empty string, which matches neither leaf.
  static std::string Served(keypairReloader& r) {
    Result<tls::KeyPairPtr> kp = r.GetCertificateFunc()(tls::ClientHelloInfo{"localhost"});
    EXPECT_TRUE(kp.ok());
    return kp.ok() && *kp ? tls::LeafDer(**kp) : "";
  }

  // The leading "I" is the severity letter that Lines() puts in front, not a word of the message.
  std::string Reloading() const {
    return "I try to reload cert and configure tuskeno since " + cert_path_ + " is updated";
  }

  // Shared by all tests of a suite and not to be modified by them; SetUpTestSuite() and
  // TearDownTestSuite() own the objects.
  static inline Pem* a_;
  static inline Pem* b_;
  std::string dir_, cert_path_, key_path_;
  bool with_broker_ = false;
  std::shared_ptr<const config::ZorvikServiceConfig> conf_;
  // A default-constructed configurer is enough while the hook is replaced or the broker is off.
  // UseRealConfigurer() swaps in one that talks to the API-server double.
  std::shared_ptr<tuskeno::TuskenoConfigurer> configurer_ = std::make_shared<tuskeno::TuskenoConfigurer>();
  ConfigureTuskenoFn configure_tuskeno_;  // empty: the real registration
};

TEST_F(ReloaderTest, CreationLoadsTheCertificateAndLogsStart) {
  testing::ScopedCapture capture;
  auto r = Make();
  ASSERT_TRUE(r);
  EXPECT_EQ(Served(*r), a_->leaf_der);
  // Creation does not record the file's time. It stays at the zero time, so the first pass treats
  // the file as changed even though its content is already loaded.
  EXPECT_EQ(r->CertLastModTime, ModTime{});
  EXPECT_THAT(Lines(capture), ElementsAre("I Start background certificate reload routine"));
}

TEST_F(ReloaderTest, CreationFailsWithTheLoadErrorUnchangedAndSilently) {
  // The expected text comes from the plain two-file load, so the test holds the reloader to
  // passing that error on without adding a prefix.
  const std::string want = tls::LoadX509KeyPairFiles(dir_ + "/missing.pem", key_path_).error().message;
  UseFiles(dir_ + "/missing.pem", key_path_);
  {
    testing::ScopedCapture capture;
    auto r = NewKeypairReloader(conf_, configurer_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, want);
    // Not even the start line may appear: it belongs to a successful creation only.
    EXPECT_THAT(Lines(capture), IsEmpty());
  }
  // A certificate that does not match its key.
  WriteText(cert_path_ = dir_ + "/b.pem", b_->cert);
  // conf_ still names the missing file, so it is rebuilt. key_path_ still holds a's key, which
  // makes this b's certificate with a's key.
  UseFiles(cert_path_, key_path_);
  testing::ScopedCapture capture;
  auto r = NewKeypairReloader(conf_, configurer_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, tls::LoadX509KeyPair(b_->cert, a_->key).error().message);
  EXPECT_THAT(Lines(capture), IsEmpty());
}

TEST_F(ReloaderTest, StartUpReadsTheFilesOnceAndTheReloaderServesThatPair) {
  // Copies are needed because UseFiles() below overwrites the members, while the failure table
  // still uses the original files.
  const std::string cert_path = cert_path_, key_path = key_path_;
  ServingCertificate serving = ReadServingCertificate(cert_path, key_path);
  EXPECT_EQ(serving.text, a_->cert);
  ASSERT_TRUE(serving.pair.ok());
  EXPECT_EQ(tls::LeafDer(**serving.pair), a_->leaf_der);

  // The reloader takes the pair as it is: files gone meanwhile do not matter.
  UseFiles(dir_ + "/gone.pem", dir_ + "/gone-key.pem");
  auto r = Make({.initial = *serving.pair, .interval = std::chrono::hours(1), .start_loop = false});
  ASSERT_TRUE(r);
  // Compares the pointers, not the contents: the reloader must serve the very object it was
  // handed, without parsing again.
  EXPECT_EQ(r->Current(), *serving.pair);

  EXPECT_EQ(serving.failed, ServingCertificate::Step::kNone);

  // Failures carry the texts of the two-file load and the step that failed
  // (a reload's log line names it); a readable certificate file still gives
  // its text (the first registration carries it).
  using Step = ServingCertificate::Step;
  // One failing load: the two paths, the certificate text that must still be returned, and the
  // step that must be named. In the second row the certificate is readable and only the key is
  // missing, so text is a's certificate although no pair results.
  struct Case {
    const char* what;
    std::string cert, key, text;
    Step failed;
  } cases[] = {
      {"no certificate file", dir_ + "/missing.pem", key_path, "", Step::kCertFile},
      {"no key file", cert_path, dir_ + "/missing.pem", a_->cert, Step::kKeyFile},
      {"key of another pair", dir_ + "/b.pem", key_path, b_->cert, Step::kPair},
  };
  // The table above holds only the path of b.pem, so it is enough that the file exists before the
  // loop runs.
  WriteText(dir_ + "/b.pem", b_->cert);
  for (const Case& tc : cases) {
    serving = ReadServingCertificate(tc.cert, tc.key);
    EXPECT_EQ(serving.text, tc.text) << tc.what;
    EXPECT_EQ(serving.failed, tc.failed) << tc.what;
    ASSERT_FALSE(serving.pair.ok()) << tc.what;
    EXPECT_EQ(serving.pair.error().message, tls::LoadX509KeyPairFiles(tc.cert, tc.key).error().message) << tc.what;
  }
}

// Walks the time comparison across its boundary. The first pass stores (base, 500); 499 and 500
// are then ignored, and 501 reloads.
TEST_F(ReloaderTest, FirstPassReloadsThenOnlyLaterModTimesDo) {
  auto r = Make();
  testing::ScopedCapture capture;
  r->onTick();
  EXPECT_THAT(Lines(capture), ElementsAre(Reloading()));
  EXPECT_EQ(r->CertLastModTime, (ModTime{kBaseSeconds, 500}));

  // Unchanged, then replaced by a file with an earlier or equal time: no change.
  capture.Clear();
  r->onTick();
  // The files hold pair b from here on, yet a stays in service, because the time decides and not
  // the content. No pass runs between the write and SetModTime(), so the current time that the
  // write stamps is never seen.
  WriteText(cert_path_, b_->cert);
  WriteText(key_path_, b_->key);
  SetModTime(cert_path_, kBaseSeconds, 499);
  r->onTick();
  SetModTime(cert_path_, kBaseSeconds, 500);
  r->onTick();
  EXPECT_THAT(Lines(capture), IsEmpty());
  EXPECT_EQ(Served(*r), a_->leaf_der);
  EXPECT_EQ(r->CertLastModTime, (ModTime{kBaseSeconds, 500}));

  // One nanosecond later is a change.
  SetModTime(cert_path_, kBaseSeconds, 501);
  r->onTick();
  EXPECT_THAT(Lines(capture), ElementsAre(Reloading()));
  EXPECT_EQ(Served(*r), b_->leaf_der);
}

TEST_F(ReloaderTest, ObserverSeesTheExpiryAndEveryReload) {
  // Records the calls in order, so the test can check both how many there were and which pass
  // caused each.
  struct Recording final : ReloaderObserverIf {
    void CertificateReload(bool ok) override { reloads.push_back(ok); }
    void ServingCertificateExpiry(int64_t unix_seconds) override { expiries.push_back(unix_seconds); }
    std::vector<bool> reloads;
    std::vector<int64_t> expiries;
  };
  auto observer = std::make_shared<Recording>();
  auto r = Make({.interval = std::chrono::hours(1), .start_loop = false, .observer = observer});
  ASSERT_TRUE(r);
  const int64_t a_expiry = tls::LeafNotAfter(*r->Current());
  // Creation reports the expiry of the pair it loaded but no reload; the reload list checked at
  // the end has entries for the three passes only.
  EXPECT_THAT(observer->expiries, ElementsAre(a_expiry));

  testing::ScopedCapture capture;
  r->onTick();
  // b's certificate with a's key does not load; then b's key follows.
  WriteText(cert_path_, b_->cert);
  SetModTime(cert_path_, kBaseSeconds + 1, 0);
  r->onTick();
  WriteText(key_path_, b_->key);
  SetModTime(cert_path_, kBaseSeconds + 2, 0);
  r->onTick();
  EXPECT_EQ(Served(*r), b_->leaf_der);
  // One entry per pass: a loaded again, b's certificate refused with a's key, then pair b
  // accepted.
  EXPECT_THAT(observer->reloads, ElementsAre(true, false, true));
  // Creation and the two successful passes report an expiry. The failed pass reports none, since
  // the certificate in service did not change.
  EXPECT_THAT(observer->expiries, ElementsAre(a_expiry, a_expiry, tls::LeafNotAfter(*r->Current())));
}

TEST_F(ReloaderTest, KeyChangeAloneIsIgnored) {
  auto r = Make();
  r->onTick();
  testing::ScopedCapture capture;
  WriteText(key_path_, b_->key);
  // The key is now 100 seconds newer than the certificate, but its time is not looked at. A
  // rotation therefore has to touch the certificate file to be noticed.
  SetModTime(key_path_, kBaseSeconds + 100, 0);
  r->onTick();
  EXPECT_THAT(Lines(capture), IsEmpty());
  EXPECT_EQ(Served(*r), a_->leaf_der);
}

TEST_F(ReloaderTest, NewCertificateWithOldKeyKeepsTheOldOneUntilTheCertificateMovesAgain) {
  auto r = Make();
  r->onTick();
  testing::ScopedCapture capture;
  WriteText(cert_path_, b_->cert);
  SetModTime(cert_path_, kBaseSeconds + 1, 0);
  r->onTick();
  // Loading the same mismatched texts directly gives the library's own message, so the test does
  // not repeat its wording.
  const std::string err = tls::LoadX509KeyPair(b_->cert, a_->key).error().message;
  EXPECT_THAT(Lines(capture),
              ElementsAre(Reloading(), "E Unable to parses a public/private key pair: " + err,
                          "I Keeping old TLS certificate because the new one could not be loaded: " + err));
  EXPECT_EQ(Served(*r), a_->leaf_der);

  // The matching key alone does not trigger a reload: the change counts as seen.
  capture.Clear();
  WriteText(key_path_, b_->key);
  r->onTick();
  EXPECT_THAT(Lines(capture), IsEmpty());
  EXPECT_EQ(Served(*r), a_->leaf_der);

  // The certificate's content is still b's; only its time moves. The failed pass had stored base +
  // 1, so base + 2 counts as later and the load is tried again, this time with the matching key.
  SetModTime(cert_path_, kBaseSeconds + 2, 0);
  r->onTick();
  EXPECT_THAT(Lines(capture), ElementsAre(Reloading()));
  EXPECT_EQ(Served(*r), b_->leaf_der);
}

TEST_F(ReloaderTest, UnreadableKeyKeepsTheOldCertificate) {
  auto r = Make();
  r->onTick();
  testing::ScopedCapture capture;
  fs::remove(key_path_);
  // Without a later time the pass would stop at the unchanged certificate and never try to open
  // the key.
  SetModTime(cert_path_, kBaseSeconds + 1, 0);
  r->onTick();
  const std::string err = "open " + key_path_ + ": no such file or directory";
  EXPECT_THAT(Lines(capture),
              ElementsAre(Reloading(), "E Unable to read " + key_path_ + " : " + err,
                          "I Keeping old TLS certificate because the new one could not be loaded: " + err));
  EXPECT_EQ(Served(*r), a_->leaf_der);
}

TEST_F(ReloaderTest, UnreadableCertificateKeepsTheOldOne) {
  auto r = Make();
  testing::ScopedCapture capture;
  fs::remove(cert_path_);
  // Called directly and not through onTick(), because a pass looks at the file's time first, and a
  // missing certificate at that step ends the process. This reaches the read error itself, as when
  // the file disappears between the two steps.
  Result<std::string> bytes = r->maybeReload();
  ASSERT_FALSE(bytes);
  const std::string err = "open " + cert_path_ + ": no such file or directory";
  EXPECT_EQ(bytes.error().message, err);
  // The direct call logs the read error alone, and the error it returns is the same text without
  // the prefix.
  EXPECT_THAT(Lines(capture), ElementsAre("E Unable to read " + cert_path_ + " : " + err));
  EXPECT_EQ(Served(*r), a_->leaf_der);
}

// Mounted Secrets: the visible names are symbolic links into a "..data" link
// that is swapped atomically to a new timestamped folder.
TEST_F(ReloaderTest, SymlinkSwapOfAMountedSecretIsPickedUp) {
  const std::string secret = dir_ + "/secret";
  fs::create_directories(secret + "/..2026_01_01");
  WriteText(secret + "/..2026_01_01/tls.crt", a_->cert);
  WriteText(secret + "/..2026_01_01/tls.key", a_->key);
  SetModTime(secret + "/..2026_01_01/tls.crt", kBaseSeconds, 0);
  // The link targets are relative, so they resolve inside the folder that holds the link. tls.crt
  // leads through ..data to the timestamped folder.
  fs::create_directory_symlink("..2026_01_01", secret + "/..data");
  fs::create_symlink("..data/tls.crt", secret + "/tls.crt");
  fs::create_symlink("..data/tls.key", secret + "/tls.key");
  // The configured paths are the outer links, which never change during the test. Only the file
  // they finally lead to changes, so the time must be read through the links.
  UseFiles(secret + "/tls.crt", secret + "/tls.key");

  auto r = Make();
  r->onTick();
  EXPECT_EQ(r->CertLastModTime, (ModTime{kBaseSeconds, 0}));

  testing::ScopedCapture capture;
  fs::create_directories(secret + "/..2026_02_01");
  WriteText(secret + "/..2026_02_01/tls.crt", b_->cert);
  WriteText(secret + "/..2026_02_01/tls.key", b_->key);
  SetModTime(secret + "/..2026_02_01/tls.crt", kBaseSeconds + 60, 0);
  fs::create_directory_symlink("..2026_02_01", secret + "/..data_tmp");
  // Renaming onto an existing link replaces the link itself in one step, so there is no moment
  // without a ..data. The time seen through the links moves from base to base + 60.
  fs::rename(secret + "/..data_tmp", secret + "/..data");
  // With the old folder gone, a path resolved earlier and kept would fail here; the pass has to
  // follow the links again.
  fs::remove_all(secret + "/..2026_01_01");
  r->onTick();
  EXPECT_THAT(Lines(capture), ElementsAre(Reloading()));
  EXPECT_EQ(Served(*r), b_->leaf_der);
}

TEST_F(ReloaderTest, BrokerGetsTheExactFileBytesAndItsFailureDoesNotBlockTheSwap) {
  WithBroker();
  std::vector<std::string> registered;
  Status answer;
  // The hook stands in for the registration. It reads answer by reference, so assigning answer
  // later changes what the next call returns. The configurer already holds the new certificate
  // text when the hook is called.
  configure_tuskeno_ = [&](tuskeno::TuskenoConfigurer& c) {
    EXPECT_EQ(&c, configurer_.get());
    registered.push_back(c.TlsCertificate());
    return answer;
  };
  // Bytes that are not the canonical PEM the parser would produce.
  const std::string cert_text = "# leading comment\r\n" + a_->cert + "\n\n";
  WriteText(cert_path_, cert_text);
  SetModTime(cert_path_, kBaseSeconds, 0);
  auto r = Make();
  // Creating the reloader registers nothing; the first call comes with the first pass.
  EXPECT_THAT(registered, IsEmpty());

  testing::ScopedCapture capture;
  r->onTick();
  EXPECT_THAT(registered, ElementsAre(cert_text));
  EXPECT_THAT(Lines(capture), ElementsAre(Reloading()));

  r->onTick();  // no change, no call
  EXPECT_EQ(registered.size(), 1u);

  // From here on the registration fails. The pass must still put pair b into service and log the
  // failure as information only.
  answer = Error{"webhookauthenticators \"w\" is forbidden"};
  WriteText(cert_path_, b_->cert);
  WriteText(key_path_, b_->key);
  SetModTime(cert_path_, kBaseSeconds + 1, 0);
  capture.Clear();
  r->onTick();
  EXPECT_THAT(registered, ElementsAre(cert_text, b_->cert));
  EXPECT_THAT(Lines(capture),
              ElementsAre(Reloading(), "I Error configuring Tuskeno: webhookauthenticators \"w\" is forbidden"));
  EXPECT_EQ(Served(*r), b_->leaf_der);

  // A failed reload does not reach the broker.
  WriteText(cert_path_, a_->cert);
  // The key file still belongs to b, so a's certificate does not load, and the count of
  // registrations stays at two.
  SetModTime(cert_path_, kBaseSeconds + 2, 0);
  r->onTick();
  EXPECT_EQ(registered.size(), 2u);
}

// The reloader against the API-server double, through the real configurer.
class ReloaderWithApiServerTest : public ReloaderTest {
 protected:
  // The same token goes to the API-server double and to the in-cluster environment made for the
  // client.
  static constexpr char kToken[] = "reloader-sa-token-71c2";

  // The base set-up comes first because it creates the folder and the files. WithBroker() comes
  // last and rebuilds the configuration with the broker section that UseRealConfigurer() needs.
  void SetUp() override {
    ReloaderTest::SetUp();
    auto api = ::zorvik::testing::ApiServerDouble::Start({kToken});
    ASSERT_TRUE(api) << api.error().message;
    api_ = std::move(*api);
    cluster_ = std::make_unique<::zorvik::testing::InClusterEnv>(*api_, kToken);
    WithBroker();
  }

  // The configurer start-up would make, with calls bounded by `call`.
  void UseRealConfigurer(std::chrono::milliseconds call = std::chrono::milliseconds(30000)) {
    // Must run before Make(), which hands over whatever configurer_ holds at that moment.
    auto c = tuskeno::CreateTuskenoConfigurer(*conf_, "", cluster_->options(),
                                              {std::chrono::milliseconds(10000), call, std::chrono::seconds(0)});
    ASSERT_TRUE(c) << c.error().message;
    configurer_ = *c;
  }

  // The port is known only once the double runs, so the text is built on demand. rest may be just
  // the start of the cause when the caller compares with StartsWith.
  std::string Expected(const std::string& rest) const {
    return Sprintf(
        "I Error configuring Tuskeno: Failure getting WebhookAuthenticator w: Get "
        "\"https://127.0.0.1:%d/apis/authentication.tuskeno.dev/v1alpha1/webhookauthenticators/w\": %s",
        api_->port(), rest);
  }

  // Declared before cluster_, which is built from it; members are destroyed in reverse order, so
  // the environment goes first and the double last.
  std::unique_ptr<::zorvik::testing::ApiServerDouble> api_;
  std::unique_ptr<::zorvik::testing::InClusterEnv> cluster_;
};

TEST_F(ReloaderWithApiServerTest, SilentApiServerCostsOneInfoLineAndLaterPassesRegister) {
  // The pass blocks until the call times out, so one second replaces the default of 30 to keep the
  // test short.
  UseRealConfigurer(std::chrono::milliseconds(1000));
  ASSERT_TRUE(api_->Configure(R"({"hang":true})"));
  auto r = Make();
  testing::ScopedCapture capture;
  r->onTick();
  std::vector<std::string> lines = Lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], Reloading());
  // The message continues with the measured time, which varies, so only its start is compared.
  EXPECT_THAT(lines[1], StartsWith(Expected("Operation timed out after ")));
  EXPECT_EQ(Served(*r), a_->leaf_der);

  // The pass ended, so the next change is published.
  ASSERT_TRUE(api_->Configure(R"({"hang":false})"));
  WriteText(cert_path_, b_->cert);
  WriteText(key_path_, b_->key);
  SetModTime(cert_path_, kBaseSeconds + 1, 0);
  capture.Clear();
  r->onTick();
  // The object is created and not updated: the call that hung left nothing behind on the double.
  EXPECT_THAT(Lines(capture), ElementsAre(Reloading(), "I Creating Tuskeno WebhookAuthenticator: name=w, URL=u",
                                          "I Successfully created WebhookAuthenticator w"));
  EXPECT_EQ(Served(*r), b_->leaf_der);
}

// A hook is set on purpose although the configuration has no broker section. Two successful
// reloads must neither call it nor hand the certificate text to the configurer.
TEST_F(ReloaderTest, WithoutBrokerSettingsTheConfigurerIsNeverUsed) {
  int calls = 0;
  configure_tuskeno_ = [&](tuskeno::TuskenoConfigurer&) {
    ++calls;
    return OkStatus();
  };
  auto r = Make();
  r->onTick();
  WriteText(cert_path_, b_->cert);
  WriteText(key_path_, b_->key);
  SetModTime(cert_path_, kBaseSeconds + 1, 0);
  r->onTick();
  EXPECT_EQ(Served(*r), b_->leaf_der);
  EXPECT_EQ(calls, 0);
  EXPECT_THAT(configurer_->TlsCertificate(), IsEmpty());
}

// Covers an exception with a message and a thrown value that is not a std::exception, for which
// only a fixed description can be logged.
TEST_F(ReloaderTest, GuardStopsAnExceptionAndReportsNoChange) {
  struct Case {
    std::function<void()> thrower;
    std::string description;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {[] { throw 42; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    int calls = 0;
    // The hook throws on its first call and then uses the real StatModTime(), so one reloader
    // shows both the failure and the recovery. Creation does not call the hook, so the throw
    // happens inside onTick().
    auto r = Make({.interval = std::chrono::hours(1),
                   .stat = [&](const std::string& path) -> Result<ModTime> {
                     if (calls++ == 0) c.thrower();
                     return StatModTime(path);
                   },
                   .start_loop = false});
    testing::ScopedCapture capture;
    r->onTick();
    std::vector<std::string> lines = Lines(capture);
    ASSERT_EQ(lines.size(), 2u) << capture.Text();
    EXPECT_EQ(lines[0], "W Unhandled panic doing tls watch" + c.description);
    EXPECT_THAT(lines[1], StartsWith("W Stack Trace:"));
    EXPECT_GT(capture.Text().size(), 200u);  // the trace follows on further lines
    // The time is still the zero time, so the failed pass did not use up the change and the next
    // one reloads.
    EXPECT_EQ(r->CertLastModTime, ModTime{});

    // The next pass works normally.
    capture.Clear();
    r->onTick();
    EXPECT_THAT(Lines(capture), ElementsAre(Reloading()));
  }
}

TEST_F(ReloaderTest, BackgroundLoopReloadsOnItsOwnAfterOneInterval) {
  const auto interval = milliseconds(100);
  testing::ScopedCapture capture;
  // Taken before creation, so the measured span includes the whole first wait. Taken afterwards,
  // it could come out shorter than the interval even when the loop behaves correctly.
  const auto created = std::chrono::steady_clock::now();
  auto r = Make({.interval = interval, .stat = nullptr, .start_loop = true});
  auto has_reload_line = [&] {
    auto lines = Lines(capture);
    return std::count(lines.begin(), lines.end(), Reloading());
  };
  ASSERT_TRUE(WaitFor([&] { return has_reload_line() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - created, interval);

  // The loop runs meanwhile: the key goes first, and the certificate (the
  // watched file) appears at once with its final time, so that exactly one
  // change is seen.
  WriteText(key_path_, b_->key);
  const std::string staged = cert_path_ + ".new";
  WriteText(staged, b_->cert);
  SetModTime(staged, kBaseSeconds + 1, 0);
  // The rename puts the content and its prepared time in place together. Writing the certificate
  // directly could let a pass see a half-written file, or the current time first and the set time
  // later.
  ASSERT_EQ(std::rename(staged.c_str(), cert_path_.c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return Served(*r) == b_->leaf_der; }));
  r.reset();  // stops the loop before the files go away
  // Counted after the loop has stopped, so no pass can still add a line: one reload for the first
  // pass and one for the swap.
  EXPECT_EQ(has_reload_line(), 2);
}

TEST_F(ReloaderTest, HandshakesDuringSwapsGetOneOfTheTwoCertificates) {
  auto r = Make();
  // The hook is taken once, before any swap, so the readers also show that a hook handed out early
  // follows later reloads.
  tls::CertificateHook hook = r->GetCertificateFunc();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        Result<tls::KeyPairPtr> kp = hook(tls::ClientHelloInfo{"localhost"});
        const std::string der = kp.ok() && *kp ? tls::LeafDer(**kp) : "";
        // Counts a failed lookup as well as a foreign certificate, since both give a text that
        // matches neither leaf.
        if (der != a_->leaf_der && der != b_->leaf_der) ++bad;
      }
    });
  }
  testing::ScopedCapture capture;  // keeps the reload lines out of the test output
  for (int i = 0; i < 50; ++i) {
    // Even rounds install b and odd rounds a, so each round is a real swap: i = 0 gives b at base
    // + 1 and i = 49 gives a at base + 50. The times have to rise strictly, or the pass would
    // ignore the file.
    const Pem& next = i % 2 == 0 ? *b_ : *a_;
    WriteText(cert_path_, next.cert);
    WriteText(key_path_, next.key);
    SetModTime(cert_path_, kBaseSeconds + i + 1, 0);
    r->onTick();
    EXPECT_EQ(Served(*r), next.leaf_der);
  }
  // Set before joining, because the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(ReloaderTest, MissingCertificateAtATickEndsTheProcess) {
  // This style runs the test binary anew for the child instead of going on in a plain fork, which
  // matters where threads are used.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement never finishes by itself. The background pass finds the certificate gone and
  // ends the child with status 255, unlike an exception in a pass, which is only logged.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);  // the FATAL line goes to standard output
        auto r = Make({.interval = milliseconds(50), .stat = nullptr, .start_loop = true});
        fs::remove_all(dir_);  // the whole folder, so the child leaves nothing behind
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      ::testing::ExitedWithCode(255),
      "F[0-9 :.]+ +[0-9]+ keypair_reloader.cc:[0-9]+\\] stat [^ ]+/cert.pem: no such file or directory\n");
}

TEST(CertReloadIntervalTest, Values) {
  using std::chrono::seconds;
  // value is the raw variable, with nullptr for unset; want is empty where the text must be
  // refused.
  struct Case {
    const char* value;
    std::optional<std::chrono::nanoseconds> want;
  };
  // Unset and empty give 60 seconds. One plus sign and leading zeros are accepted, while spaces,
  // units, fractions and zero are refused. The upper limit comes from 64-bit nanoseconds:
  // 9223372036 seconds are 9223372036000000000 ns, just below the maximum of 9223372036854775807,
  // and one second more would overflow.
  const Case cases[] = {
      {nullptr, seconds(60)},
      {"", seconds(60)},
      {"30", seconds(30)},
      {"+30", seconds(30)},
      {"007", seconds(7)},
      {"1", seconds(1)},
      {"9223372036", seconds(9223372036)},  // the largest that fits in nanoseconds
      {"9223372037", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"30s", std::nullopt},
      {"1.5", std::nullopt},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"++3", std::nullopt},
      {" 30", std::nullopt},
      {"30 ", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    Result<std::chrono::nanoseconds> got = ParseCertReloadInterval(c.value);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message,
                Sprintf("invalid CERT_RELOAD_INTERVAL %q: want a positive whole number of seconds", c.value));
    }
  }
}

// The value start-up reads (cmd/settings_test.cc has the variable itself).
TEST(CertReloadIntervalTest, UnsetGivesTheDefault) {
  auto got = ParseCertReloadInterval("30s");
  ASSERT_FALSE(got.ok());
  // Written out in full, so the quoting is checked here without Sprintf, which the table test uses
  // to build its expected text.
  EXPECT_EQ(got.error().message, "invalid CERT_RELOAD_INTERVAL \"30s\": want a positive whole number of seconds");
  EXPECT_EQ(*ParseCertReloadInterval("+45"), std::chrono::seconds(45));
  EXPECT_EQ(*ParseCertReloadInterval(nullptr), std::chrono::seconds(60));
}

// Tick n falls due n intervals after the start. The expected values equal the larger of last + 1
// and elapsed / interval rounded down: after tick 1 at 470 ms that is max(2, 4) = 4, and at 120 ms
// it is max(2, 1) = 2. The index thus always moves forward, and missed ticks are not made up one
// by one.
TEST(NextTickIndexTest, AtMostOnePendingTick) {
  const std::chrono::nanoseconds i = milliseconds(100);
  struct Case {
    int64_t last;
    int64_t elapsed_ms;
    int64_t want;
  };
  const Case cases[] = {
      {1, 120, 2},               // quick pass: the next tick in its time
      {1, 199, 2}, {1, 200, 2},  // tick 2 fell due: runs at once
      {1, 250, 2}, {1, 470, 4},  // ticks 2 and 3 dropped, one pass at once for tick 4
      {4, 405, 5}, {7, 0, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextTickIndex(c.last, milliseconds(c.elapsed_ms), i), c.want) << c.last << " " << c.elapsed_ms;
  }
}

TEST(StatModTimeTest, NanosecondsAndErrors) {
  const std::string dir = MakeTempDir();
  const std::string path = dir + "/f";
  WriteText(path, "x");
  SetModTime(path, kBaseSeconds, 123456789);
  EXPECT_EQ(*StatModTime(path), (ModTime{kBaseSeconds, 123456789}));
  // The zero time is therefore not the epoch itself. If it were, a file dated before the epoch
  // would not count as later, and the first pass would skip it.
  SetModTime(path, -5, 1);  // before the epoch is still later than the zero time
  EXPECT_LT(ModTime{}, *StatModTime(path));
  Result<ModTime> missing = StatModTime(dir + "/nope");
  ASSERT_FALSE(missing.ok());
  // The exit test matches this same wording in the fatal log line.
  EXPECT_EQ(missing.error().message, "stat " + dir + "/nope: no such file or directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zorvik::certificates
