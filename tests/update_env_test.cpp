// Update runs in this process against the fake request service and
// temporary folders handed in through their UpdateEnv: no sockets, no
// sleeps, no folder switch. Every way a patch fails, two runs beside each
// other with game folders of their own, and a run cut off at every tick.
// With VT_TEST_LINE_RATE set (the "line_rate." run) whole files stream
// through a transfer engine over the same fake service.
#include "engine/update_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/check_cache.h"
#include "codec/patch_codec.h"
#include "engine/main_form.h"
#include "engine/update_run.h"
#include "format/update_format.h"
#include "listing/patch_list.h"
#include "programs/updater/program_modules.h"
#include "programs/updater/real_env.h"
#include "support/engine_fixture.h"
#include "support/fake_requests.h"
#include "support/port_transfers.h"
#include "support/random_bytes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/update_cycle.h"
#include "tools/publish/patch/patch_maker.h"
#include "tools/publish/site/packed_file.h"
#include "tools/publish/site/site_layout.h"
#include "trust/ed25519.h"
#include "trust/sha256.h"
#include "trust/signature_file.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

constexpr int kVersion = 57;
constexpr int kEarlier = 56;
// Ticks after which a run that has not come to rest counts as stuck.
constexpr int kTickLimit = 20000;

// One update run and all it is handed: a game folder, a staging root, a
// site published on the fake service under host, transfers over that
// service for the line-rate setting, and the form over it.
struct Scene {
  Scene(const UpdateSettings& settings, FakeRequests& requests)
      : transfers(requests),
        env(game.str(), (temp / "VellumtideUpdate").string(),
            (game / kRunLogName).string(), requests,
            settings.lineRate ? &transfers : nullptr),
        form(std::make_unique<TMainForm>(view, settings, env)) {
    form->Activate();
  }

  // Serves what site holds now below "http://" + host + "/".
  static void Serve(FakeRequests& requests, const TempDir& site,
                    const std::string& host) {
    requests.ServeTree(site.str(), "http://" + host + "/");
  }

  TUpdateStage stage() const { return form->run().state().updateState; }
  bool AtRest() const {
    return stage() == TUpdateStage::kAwaitingUpdate ||
           stage() == TUpdateStage::kFailed;
  }
  // Ticks until the run rests; the number of ticks it took.
  int RunToRest() {
    int ticks = 0;
    while (!AtRest() && ticks < kTickLimit) {
      form->Tick();
      ++ticks;
    }
    return ticks;
  }
  std::string Log() const { return ReadTestFile(game / kRunLogName); }
  fs::path Staging() const { return env.StagingRoot(); }

  TempDir game;
  TempDir temp;
  PortTransfers transfers;
  SystemUpdateEnv env;
  NullView view;
  std::unique_ptr<TMainForm> form;
};

UpdateSettings SettingsFor(const std::string& host, int version) {
  UpdateSettings settings = BuiltUpdateSettings();
  settings.UpdateHost = host;
  settings.UpdateKey.clear();
  settings.targetVersion = version;
  settings.checkCache = false;
  settings.patches = false;
  settings.lineRate = LineRateRun();
  return settings;
}

int CountLines(const std::string& log, const std::string& part) {
  int count = 0;
  std::size_t at = 0;
  while ((at = log.find(part, at)) != std::string::npos) {
    ++count;
    at += part.size();
  }
  return count;
}

std::string Url(const std::string& host, const std::string& relative) {
  return "http://" + host + "/update/" + std::to_string(kVersion) + "/" +
         relative;
}

// ---- Patch fallback: every failure stages the whole file, same run ----

constexpr char kHost[] = "updates.test";
constexpr char kBigName[] = "data\\world.pak";

// The rows below reach into the fixture, so it keeps no secrets.
class PatchFallback : public ::testing::Test {
 public:
  PatchFallback() {
    game_ = SampleGame(100);
    earlier_ = RandomBytes(40000, 1);
    later_ = earlier_;
    later_.replace(10000, 512, RandomBytes(512, 2));
    game_.push_back({kBigName, earlier_});
    published_ = game_;
    published_.back().content = later_;
    patch_ = MakePatch(earlier_, later_);
    settings_ = SettingsFor(kHost, kVersion);
    settings_.UpdateKey = PublicKeyText(key_.publicKey());
    settings_.patches = true;
  }

  // Publishes the version signed with key_, with one patch (patchBytes)
  // listed as entry and its list signed with patchListKey.
  void Publish(const std::string& patchBytes, const PatchEntry& entry,
               const Ed25519KeyPair& patchListKey) {
    PublishVersion(site_.path(), kVersion, published_);
    const fs::path folder = site_ / ("update/" + std::to_string(kVersion));
    const std::string list = ReadTestFile(folder / kFileListName);
    SignedList signedList;
    signedList.version = kVersion;
    signedList.listSha256 = Sha256(list.data(), list.size());
    for (const SampleFile& file : published_) {
      signedList.files.push_back(
          {file.name, Sha256(file.content.data(), file.content.size())});
    }
    WriteTestFile(folder / kSignatureFileName,
                  WriteSignatureFile(signedList, key_));
    const std::string patchList = FormatPatchList(PatchList{kVersion, {entry}});
    WriteTestFile(folder / kPatchListName, patchList);
    WriteTestFile(
        folder / kPatchSignatureName,
        WriteSignatureFile(publish::PatchSignedList(patchList, kVersion, {}),
                           patchListKey, SignatureKind::kPatchList));
    WriteTestFile(folder / PatchFileRelativePath(kBigName, kEarlier),
                  patchBytes);
    Scene::Serve(requests_, site_, kHost);
  }
  PatchEntry Entry() const {
    return PatchEntryOf(kBigName, kEarlier, earlier_, patch_, later_);
  }
  std::string PatchUrl() const {
    return Url(kHost, PatchFileRelativePath(kBigName, kEarlier));
  }

  ProgramModules modules_;
  FakeRequests requests_;
  TempDir site_;
  Ed25519KeyPair key_ = GenerateEd25519KeyPair();
  std::vector<SampleFile> game_;
  std::vector<SampleFile> published_;
  std::string earlier_;
  std::string later_;
  std::string patch_;
  UpdateSettings settings_;
};

struct FallbackRow {
  const char* name;
  // Publishes the site and scripts the fault.
  std::function<void(PatchFallback&)> arrange;
  // Runs after every tick until it returns true (a change mid-run).
  std::function<bool(PatchFallback&, Scene&)> midRun;
  std::string line;  // the one "not used" line, or a part of it
};

class PatchFallbackRows : public PatchFallback,
                          public ::testing::WithParamInterface<FallbackRow> {};

void PrintTo(const FallbackRow& row, std::ostream* out) { *out << row.name; }

// The arrangements the rows share.
struct Rows {
  static void Plain(PatchFallback& t) {
    t.Publish(t.patch_, t.Entry(), t.key_);
  }
  static void Fault(PatchFallback& t, FakeFault fault) {
    Plain(t);
    t.requests_.Serve(t.PatchUrl(), WithFault(t.patch_, fault));
  }
};

TEST_P(PatchFallbackRows, TheWholeFileIsStagedInTheSameRun) {
  const FallbackRow& row = GetParam();
  row.arrange(*this);
  Scene scene(settings_, requests_);
  WriteGame(scene.game.path(), game_);
  bool changed = !row.midRun;
  for (int tick = 0; !scene.AtRest() && tick < kTickLimit; ++tick) {
    scene.form->Tick();
    if (!changed) changed = row.midRun(*this, scene);
  }
  const std::string log = scene.Log();
  ASSERT_EQ(scene.stage(), TUpdateStage::kAwaitingUpdate) << log;
  EXPECT_EQ(ReadTestFile(NativePath(scene.Staging(), kBigName)), later_);
  const std::vector<std::string>& asked = requests_.asked();
  EXPECT_NE(std::find(asked.begin(), asked.end(),
                      Url(kHost, publish::PackedFileRelativePath(kBigName))),
            asked.end());
  EXPECT_EQ(CountLines(log, " not used: "), 1) << log;
  EXPECT_NE(log.find(row.line), std::string::npos) << log;
  EXPECT_EQ(requests_.LiveRequests(), 0);
}

const std::string kNotUsed =
    std::string("Patch of ") + kBigName + " not used: ";

INSTANTIATE_TEST_SUITE_P(
    Faults, PatchFallbackRows,
    ::testing::Values(
        FallbackRow{
            "PatchNotFound",
            [](PatchFallback& t) { Rows::Fault(t, FakeFault::kNotFound); },
            nullptr, kNotUsed + "its download failed"},
        FallbackRow{
            "ShortBody",
            [](PatchFallback& t) { Rows::Fault(t, FakeFault::kShortBody); },
            nullptr, kNotUsed + "it is not of the listed length"},
        FallbackRow{
            "WrongPatchDigest",
            [](PatchFallback& t) { Rows::Fault(t, FakeFault::kWrongBytes); },
            nullptr, kNotUsed + "the patch is not the one listed"},
        FallbackRow{"LocalFileChangedAfterTheCheck",
                    [](PatchFallback& t) {
                      Rows::Plain(t);
                      FakeAnswer slow{TRequestStatus::kDone, t.patch_};
                      slow.polls = 3;
                      t.requests_.Serve(t.PatchUrl(), slow);
                    },
                    [](PatchFallback& t, Scene& scene) {
                      const auto& asked = t.requests_.asked();
                      if (std::find(asked.begin(), asked.end(), t.PatchUrl()) ==
                          asked.end()) {
                        return false;
                      }
                      // Same length, other bytes: only the digest tells.
                      WriteTestFile(NativePath(scene.game.path(), kBigName),
                                    RandomBytes(t.earlier_.size(), 9));
                      return true;
                    },
                    kNotUsed + "the local file changed"},
        FallbackRow{"ResultRefusedByTheSignature",
                    [](PatchFallback& t) {
                      // The patch list (signed) names what the patch makes;
                      // the version's signature names another file.
                      std::string other = t.later_;
                      other[5] ^= 1;
                      const std::string wrong = MakePatch(t.earlier_, other);
                      t.Publish(wrong,
                                PatchEntryOf(kBigName, kEarlier, t.earlier_,
                                             wrong, other),
                                t.key_);
                    },
                    nullptr, kNotUsed + "its result is refused"},
        FallbackRow{"BadPatchListSignature",
                    [](PatchFallback& t) {
                      t.Publish(t.patch_, t.Entry(), GenerateEd25519KeyPair());
                    },
                    nullptr,
                    "Patches not used: its signature patchlist.sig is "
                    "refused: "}),
    [](const ::testing::TestParamInfo<FallbackRow>& info) {
      return std::string(info.param.name);
    });

// ---- The player's bandwidth cap reaches the transfers ----

TEST(UpdateEnvTest, TheCapBesideThisRunsGameHoldsForItsTransfers) {
  ProgramModules modules;
  FakeRequests requests;
  TempDir site;
  PublishVersion(site.path(), kVersion, SampleGame(101));
  Scene::Serve(requests, site, kHost);
  UpdateSettings settings = SettingsFor(kHost, kVersion);
  settings.lineRate = true;
  settings.rateCap = 3000000;  // "-maxrate=3"
  Scene scene(settings, requests);
  WriteGame(scene.game.path(), SampleGame(100));
  WriteTestFile(scene.game / "bandwidth.txt", "1.5\n");
  scene.RunToRest();
  ASSERT_EQ(scene.stage(), TUpdateStage::kAwaitingUpdate) << scene.Log();
  EXPECT_GT(scene.transfers.started(), 0);
  EXPECT_EQ(scene.transfers.rateCap(), 1500000);
  EXPECT_NE(scene.Log().find("Bandwidth cap: 1500000 bytes/s"),
            std::string::npos);
}

// ---- Two runs, two game folders, one process ----

TEST(UpdateEnvTest, TwoRunsWithTwoGameFoldersKeepToTheirOwn) {
  ProgramModules modules;
  TempDir cache;
  const ScopedEnv cacheHome("XDG_CACHE_HOME", cache.str());
  const fs::path workingFolder = fs::current_path();
  FakeRequests requests;

  // a's game differs from its version in its first ten files and lacks ten;
  // b's lacks twenty.
  const std::vector<SampleFile> gameA = [] {
    auto files = SampleGame(100);
    for (int i = 0; i < 10; ++i) files[i].content += "an older copy\n";
    return files;
  }();
  const std::vector<SampleFile> publishedA = SampleGame(110);
  const std::vector<SampleFile> gameB = SampleGame(100);
  const std::vector<SampleFile> publishedB = SampleGame(120);
  TempDir siteA;
  TempDir siteB;
  PublishVersion(siteA.path(), kVersion, publishedA);
  PublishVersion(siteB.path(), kVersion, publishedB);
  Scene::Serve(requests, siteA, "a.test");
  Scene::Serve(requests, siteB, "b.test");

  UpdateSettings settingsA = SettingsFor("a.test", kVersion);
  UpdateSettings settingsB = SettingsFor("b.test", kVersion);
  settingsA.checkCache = settingsB.checkCache = true;
  Scene a(settingsA, requests);
  Scene b(settingsB, requests);
  WriteGame(a.game.path(), gameA);
  WriteGame(b.game.path(), gameB);
  for (int tick = 0; !(a.AtRest() && b.AtRest()) && tick < kTickLimit; ++tick) {
    a.form->Tick();
    b.form->Tick();
  }

  EXPECT_EQ(fs::current_path(), workingFolder);
  const struct {
    const char* what;
    Scene& scene;
    const std::vector<SampleFile>& game;
    const std::vector<SampleFile>& published;
  } cases[] = {{"a", a, gameA, publishedA}, {"b", b, gameB, publishedB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.scene.stage(), TUpdateStage::kAwaitingUpdate);
    // Staged: exactly what differs from this game folder.
    for (std::size_t i = 0; i < c.published.size(); ++i) {
      const fs::path staged =
          NativePath(c.scene.Staging(), c.published[i].name);
      const bool differs =
          i >= c.game.size() || c.game[i].content != c.published[i].content;
      EXPECT_EQ(fs::exists(staged), differs) << staged;
      if (differs) {
        EXPECT_EQ(ReadTestFile(staged), c.published[i].content);
      }
    }
    // Its check cache was saved under its own folder, and is that folder's
    // (a cache of another folder would be ignored when loaded for this one).
    const std::string folder = fs::absolute(c.scene.game.path()).string();
    EXPECT_TRUE(fs::exists(CheckCacheFile(folder)));
    EXPECT_EQ(CheckCache::ForGameFolder(folder).ignored(), "");
  }
  EXPECT_NE(CheckCacheFile(fs::absolute(a.game.path()).string()),
            CheckCacheFile(fs::absolute(b.game.path()).string()));
}

// ---- A run cut off at every tick ----

// A game with four files that differ, each download taking a few polls.
class CutRun : public ::testing::Test {
 protected:
  CutRun() {
    game_ = SampleGame(100);
    published_ = SampleGame(104);
    for (int i = 0; i < 2; ++i) published_[i].content += "changed\n";
    PublishVersion(site_.path(), kVersion, published_);
    Scene::Serve(requests_, site_, kHost);
    for (const SampleFile& file : published_) {
      FakeAnswer slow{TRequestStatus::kDone, publish::PackFile(file.content)};
      slow.polls = 2;
      requests_.Serve(Url(kHost, publish::PackedFileRelativePath(file.name)),
                      slow);
    }
  }

  std::unique_ptr<Scene> NewScene() {
    auto scene =
        std::make_unique<Scene>(SettingsFor(kHost, kVersion), requests_);
    WriteGame(scene->game.path(), game_);
    return scene;
  }

  // Every file in the staging folder is a listed file, whole.
  void ExpectOnlyWholeFiles(const fs::path& staging) const {
    if (!fs::exists(staging)) return;
    for (const auto& entry : fs::recursive_directory_iterator(staging)) {
      if (!entry.is_regular_file()) continue;
      const std::string name =
          entry.path().lexically_relative(staging).generic_string();
      if (name == kStagedListName || name == kStagedSignatureName) continue;
      const auto listed = std::find_if(
          published_.begin(), published_.end(),
          [&](const SampleFile& file) { return UrlName(file.name) == name; });
      ASSERT_NE(listed, published_.end()) << name;
      EXPECT_EQ(ReadTestFile(entry.path()), listed->content) << name;
    }
  }

  ProgramModules modules_;
  FakeRequests requests_;
  TempDir site_;
  std::vector<SampleFile> game_;
  std::vector<SampleFile> published_;
};

TEST_F(CutRun, RestartOrTheRunsEndAtEveryTickLeavesNoRequestAndWholeFiles) {
  const int ticks = NewScene()->RunToRest();
  ASSERT_GT(ticks, 5);
  ASSERT_LT(ticks, kTickLimit);
  for (int k = 0; k <= ticks; ++k) {
    SCOPED_TRACE("cut after tick " + std::to_string(k));
    {
      std::unique_ptr<Scene> scene = NewScene();
      for (int i = 0; i < k; ++i) scene->form->Tick();
      scene->form->run().Restart();
      EXPECT_EQ(requests_.LiveRequests(), 0);
      EXPECT_EQ(scene->transfers.Live(), 0);
      ExpectOnlyWholeFiles(scene->Staging());
      // The next run finds nothing of the abandoned one and completes.
      scene->RunToRest();
      EXPECT_EQ(scene->stage(), TUpdateStage::kAwaitingUpdate);
      ExpectOnlyWholeFiles(scene->Staging());
      for (std::size_t i = 0; i < published_.size(); ++i) {
        const bool differs =
            i >= game_.size() || game_[i].content != published_[i].content;
        EXPECT_EQ(fs::exists(NativePath(scene->Staging(), published_[i].name)),
                  differs);
      }
    }
    {
      std::unique_ptr<Scene> scene = NewScene();
      for (int i = 0; i < k; ++i) scene->form->Tick();
      scene->form.reset();
      EXPECT_EQ(requests_.LiveRequests(), 0);
      EXPECT_EQ(scene->transfers.Live(), 0);
      ExpectOnlyWholeFiles(scene->Staging());
    }
  }
}

TEST_F(CutRun, AFailedRunEndsItsTransfersAndLeavesOnlyWholeFiles) {
  // The first changed file is missing while the others are on their way
  // (one of them for good).
  requests_.Serve(
      Url(kHost, publish::PackedFileRelativePath(published_[0].name)),
      WithFault("", FakeFault::kNotFound));
  requests_.Serve(
      Url(kHost, publish::PackedFileRelativePath(published_[101].name)),
      WithFault(publish::PackFile(published_[101].content), FakeFault::kStall));
  std::unique_ptr<Scene> scene = NewScene();
  scene->RunToRest();
  ASSERT_EQ(scene->stage(), TUpdateStage::kFailed) << scene->Log();
  // Whole files went through the engine exactly when the setting is on.
  EXPECT_EQ(scene->transfers.started() > 0, LineRateRun());
  EXPECT_EQ(scene->transfers.Live(), 0);
  ExpectOnlyWholeFiles(scene->Staging());
}

}  // namespace
}  // namespace vellumtide
