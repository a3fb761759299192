// The store across a simulated power cut. Killing the process loses nothing (the system keeps
// its cache), so the cut is made one layer lower: a file-system layer under SQLite that keeps,
// per file, the writes since the file's last sync, and at the cut keeps, drops or tears each
// of them at random before every later write fails. SQLCipher encrypts pages above this layer,
// so the cut hits the encrypted file as a real one would. Seeded, so every run is reproducible.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log.h"
#include "raw_store.h"
#include "sqlite/store.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "Kq82#pLm!z7Rw0$tYb3&Nc5Hv";
constexpr int64_t kSectorBytes = 512;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A change made since the file's last sync: bytes written at an offset, or a new length.
struct Pending {
  int64_t offset = 0;
  std::string bytes;
  std::optional<int64_t> truncateTo;
};

// What a disk that lost its cache shows: the image of the last sync, then each later change
// kept, dropped or (a write) torn into a random subset of its sectors.
std::string AfterCut(std::string image, const std::vector<Pending>& pending, std::mt19937_64& rng) {
  for (const Pending& change : pending) {
    const int fate = static_cast<int>(rng() % 3);  // 0 kept, 1 dropped, 2 torn
    if (fate == 1) continue;
    if (change.truncateTo) {
      image.resize(static_cast<size_t>(*change.truncateTo));
      continue;
    }
    const int64_t end = change.offset + static_cast<int64_t>(change.bytes.size());
    for (int64_t from = change.offset; from < end; from += kSectorBytes) {
      if (fate == 2 && rng() % 2 == 0) continue;
      const int64_t to = std::min(end, from + kSectorBytes);
      if (static_cast<int64_t>(image.size()) < to) image.resize(static_cast<size_t>(to), '\0');
      std::memcpy(image.data() + from, change.bytes.data() + (from - change.offset),
                  static_cast<size_t>(to - from));
    }
  }
  return image;
}

// The layer itself: registered as the default file system while a run writes, over the one
// that was the default before. Calls may come from several threads.
class PowerCutVfs {
 public:
  PowerCutVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_.iVersion = 1;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.mxPathname = real_->mxPathname;
    vfs_.zName = "power-cut";
    vfs_.pAppData = this;
    vfs_.xOpen = &Open;
    vfs_.xDelete = &Delete;
    vfs_.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
      return Self(v).real_->xAccess(Self(v).real_, name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* name, int size, char* out) {
      return Self(v).real_->xFullPathname(Self(v).real_, name, size, out);
    };
    vfs_.xDlOpen = nullptr;
    vfs_.xDlError = nullptr;
    vfs_.xDlSym = nullptr;
    vfs_.xDlClose = nullptr;
    vfs_.xRandomness = [](sqlite3_vfs* v, int n, char* out) {
      return Self(v).real_->xRandomness(Self(v).real_, n, out);
    };
    vfs_.xSleep = [](sqlite3_vfs* v, int us) { return Self(v).real_->xSleep(Self(v).real_, us); };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* out) {
      return Self(v).real_->xCurrentTime(Self(v).real_, out);
    };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int n, char* out) {
      return Self(v).real_->xGetLastError(Self(v).real_, n, out);
    };
    sqlite3_vfs_register(&vfs_, /*makeDflt=*/1);
  }
  ~PowerCutVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, /*makeDflt=*/1);
  }
  PowerCutVfs(const PowerCutVfs&) = delete;
  PowerCutVfs& operator=(const PowerCutVfs&) = delete;

  // The power goes at the `events`-th write or sync from now; the fates of the unsynced
  // changes come from `seed`.
  void Arm(int events, uint64_t seed) {
    std::lock_guard lock(mutex_);
    countdown_ = events;
    rng_.seed(seed);
  }
  bool Cut() const {
    std::lock_guard lock(mutex_);
    return dead_;
  }

 private:
  struct File {
    sqlite3_file base;
    PowerCutVfs* vfs;
    std::string path;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  // Per path: the content at the last sync and the changes since.
  struct Durable {
    std::string image;
    std::vector<Pending> pending;
  };

  static PowerCutVfs& Self(sqlite3_vfs* v) { return *static_cast<PowerCutVfs*>(v->pAppData); }
  static File& Of(sqlite3_file* f) { return *reinterpret_cast<File*>(f); }

  // Counts one write or sync; true when the power is (or has just gone) off. Holds mutex_.
  bool CountEventLocked() {
    if (dead_) return true;
    if (countdown_ > 0 && --countdown_ == 0) {
      for (auto& [path, durable] : files_) {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << AfterCut(durable.image, durable.pending, rng_);
      }
      dead_ = true;
    }
    return dead_;
  }

  static int Open(sqlite3_vfs* v, const char* name, sqlite3_file* out, int flags, int* outFlags) {
    PowerCutVfs& self = Self(v);
    File& file = Of(out);
    file.base.pMethods = nullptr;
    int rc = self.real_->xOpen(self.real_, name, file.real(), flags, outFlags);
    if (rc != SQLITE_OK) return rc;
    new (&file.path) std::string(name != nullptr ? name : "");
    file.vfs = &self;
    file.base.pMethods = &kMethods;
    if (!file.path.empty()) {
      std::lock_guard lock(self.mutex_);
      if (!self.files_.count(file.path)) self.files_[file.path].image = ReadAll(file.path);
    }
    return SQLITE_OK;
  }

  static int Delete(sqlite3_vfs* v, const char* name, int syncDir) {
    PowerCutVfs& self = Self(v);
    {
      std::lock_guard lock(self.mutex_);
      if (self.CountEventLocked()) return SQLITE_IOERR_DELETE;
      self.files_.erase(name);
    }
    return self.real_->xDelete(self.real_, name, syncDir);
  }

  static int Close(sqlite3_file* f) {
    File& file = Of(f);
    int rc = file.real()->pMethods->xClose(file.real());
    using String = std::string;
    file.path.~String();
    return rc;
  }

  static int Write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    File& file = Of(f);
    std::lock_guard lock(file.vfs->mutex_);
    if (file.vfs->CountEventLocked()) return SQLITE_IOERR_WRITE;
    int rc = file.real()->pMethods->xWrite(file.real(), data, amount, offset);
    if (rc == SQLITE_OK && !file.path.empty())
      file.vfs->files_[file.path].pending.push_back(
          {offset, std::string(static_cast<const char*>(data), static_cast<size_t>(amount)), {}});
    return rc;
  }

  static int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    File& file = Of(f);
    std::lock_guard lock(file.vfs->mutex_);
    if (file.vfs->dead_) return SQLITE_IOERR_TRUNCATE;
    int rc = file.real()->pMethods->xTruncate(file.real(), size);
    if (rc == SQLITE_OK && !file.path.empty())
      file.vfs->files_[file.path].pending.push_back({0, {}, size});
    return rc;
  }

  static int Sync(sqlite3_file* f, int flags) {
    File& file = Of(f);
    std::lock_guard lock(file.vfs->mutex_);
    if (file.vfs->CountEventLocked()) return SQLITE_IOERR_FSYNC;
    int rc = file.real()->pMethods->xSync(file.real(), flags);
    if (rc == SQLITE_OK && !file.path.empty()) {
      Durable& durable = file.vfs->files_[file.path];
      durable.image = ReadAll(file.path);
      durable.pending.clear();
    }
    return rc;
  }

  static constexpr sqlite3_io_methods kMethods = {
      3,  // with shared memory, which write-ahead logging needs
      &Close,
      [](sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
        return Of(f).real()->pMethods->xRead(Of(f).real(), out, amount, offset);
      },
      &Write,
      &Truncate,
      &Sync,
      [](sqlite3_file* f, sqlite3_int64* size) {
        return Of(f).real()->pMethods->xFileSize(Of(f).real(), size);
      },
      [](sqlite3_file* f, int level) { return Of(f).real()->pMethods->xLock(Of(f).real(), level); },
      [](sqlite3_file* f, int level) {
        return Of(f).real()->pMethods->xUnlock(Of(f).real(), level);
      },
      [](sqlite3_file* f, int* out) {
        return Of(f).real()->pMethods->xCheckReservedLock(Of(f).real(), out);
      },
      [](sqlite3_file* f, int op, void* arg) {
        return Of(f).real()->pMethods->xFileControl(Of(f).real(), op, arg);
      },
      [](sqlite3_file* f) { return Of(f).real()->pMethods->xSectorSize(Of(f).real()); },
      [](sqlite3_file* f) { return Of(f).real()->pMethods->xDeviceCharacteristics(Of(f).real()); },
      // The log index in shared memory is not durable: SQLite rebuilds it from the log after a
      // crash, so it passes straight through.
      [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return Of(f).real()->pMethods->xShmMap(Of(f).real(), region, size, extend, out);
      },
      [](sqlite3_file* f, int offset, int n, int flags) {
        return Of(f).real()->pMethods->xShmLock(Of(f).real(), offset, n, flags);
      },
      [](sqlite3_file* f) { Of(f).real()->pMethods->xShmBarrier(Of(f).real()); },
      [](sqlite3_file* f, int deleteFlag) {
        return Of(f).real()->pMethods->xShmUnmap(Of(f).real(), deleteFlag);
      },
      // No memory-mapped reads: every read goes through xRead.
      [](sqlite3_file*, sqlite3_int64, int, void** out) {
        *out = nullptr;
        return SQLITE_OK;
      },
      [](sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; },
  };

  sqlite3_vfs vfs_{};
  sqlite3_vfs* real_ = nullptr;

  mutable std::mutex mutex_;  // guards the members below
  std::map<std::string, Durable> files_;
  int countdown_ = 0;
  bool dead_ = false;
  std::mt19937_64 rng_;
};

common::DownLoadHistory Row(int64_t id, int status, int64_t finish, int minute) {
  common::DownLoadHistory h;
  h.HistoryId = id;
  h.Share.ShareId = 1000 + id;
  h.Title = "file" + std::to_string(id) + ".bin";
  h.LocalPath = "/down/" + h.Title;
  h.Ip = "10.0.0.2";
  h.Ext = ".bin";
  h.Size = 1 << 20;
  h.Finish = finish;
  h.Status = static_cast<uint8_t>(status);
  char time[32];
  std::snprintf(time, sizeof time, "2026-12-16 %02d:%02d:00", minute / 60 % 24, minute % 60);
  h.CreateTime = h.UpdateTime = *common::DateTime::FromStoreText(time);
  return h;
}

class StorePowerCut : public ::testing::Test {
 protected:
  // One store file made once per key derivation setting (the tests' quick one and the default,
  // for a file the sqlcipher tool is to read); every run starts from a copy of one.
  static void SetUpTestSuite() {
    base_ = std::make_unique<velmo_test::TempDir>();
    for (int kdfIterations : {velmo_test::kTestKdfIterations, 0}) {
      fs::create_directory(BaseFolder(kdfIterations));
      sqlite::Store store(Options(BaseFolder(kdfIterations), kdfIterations));
      if (auto err = store.Open(); err && !baseError_) baseError_ = err;
    }
  }
  static void TearDownTestSuite() { base_.reset(); }

  static std::string BaseFolder(int kdfIterations) {
    return base_->path() + "/kdf" + std::to_string(kdfIterations);
  }
  static sqlite::StoreOptions Options(std::string folder, int kdfIterations,
                                      int checkpointPages = 1000) {
    sqlite::StoreOptions options{std::move(folder), kKey, checkpointPages};
    options.kdfIterations = kdfIterations;
    return options;
  }

  void SetUp() override {
    platform::SetLogSink(log_);  // the failed writes after the cut are logged, as they should
    ASSERT_TRUE(baseError_.ok()) << baseError_.text();
  }
  void TearDown() override { platform::SetLogSink(nullptr); }

  static std::unique_ptr<velmo_test::TempDir> base_;
  static base::Error baseError_;
  std::shared_ptr<velmo_test::RecordingLog> log_ = std::make_shared<velmo_test::RecordingLog>();

  // One run, seeded by `run`: a copy of the store file takes a burst of new rows and updates
  // of them, and the power goes at a random write or sync. Then the store is opened again,
  // checked and left open in `after` (in `dir`).
  void CutAndRestart(int run, const velmo_test::TempDir& dir, std::unique_ptr<sqlite::Store>& after,
                     int kdfIterations = velmo_test::kTestKdfIterations) {
    std::mt19937_64 rng(0x5eed0000u + static_cast<uint64_t>(run));
    fs::copy_file(BaseFolder(kdfIterations) + "/" + sqlite::Store::kFileName,
                  dir.path() + "/" + sqlite::Store::kFileName);

    // Per row id its last acknowledged state; and the write in flight at the cut. The statuses
    // are ones that the restart leaves alone (it stops rows left queued or downloading).
    std::map<int64_t, common::DownLoadHistory> acknowledged;
    std::optional<common::DownLoadHistory> inFlight;
    {
      PowerCutVfs vfs;
      // Small checkpoints, so that cuts also land while the log is copied into the file.
      sqlite::Store store(Options(dir.path(), kdfIterations, 8));
      ASSERT_TRUE(store.Open().ok());
      vfs.Arm(1 + static_cast<int>(rng() % 600), rng());
      for (int i = 0; i < kMaxWrites && !vfs.Cut(); ++i) {
        common::DownLoadHistory row;
        base::Error err;
        if (!acknowledged.empty() && rng() % 3 == 0) {
          auto it = acknowledged.begin();
          std::advance(it, static_cast<long>(rng() % acknowledged.size()));
          row = it->second;
          row.Finish += 4096;
          row.Status = common::kStatusFailed;
          row.UpdateTime = Row(0, 0, 0, i).UpdateTime;
          err = store.SaveHistory(row);
        } else {
          row = Row(i + 1, common::kStatusStopped, 0, i);
          err = store.AddHistory(row);
        }
        if (err) {
          inFlight = row;
          break;
        }
        acknowledged[row.HistoryId] = row;
      }
      // A cut inside the checkpoint that follows a commit leaves no write in flight: the
      // commit had returned, and the next write finds the power off.
      ASSERT_TRUE(vfs.Cut()) << "the burst ended before the cut";
    }  // the store closes on a dead disk: its last checkpoint fails, as it would

    after = std::make_unique<sqlite::Store>(Options(dir.path(), kdfIterations));
    ASSERT_TRUE(after->Open().ok());
    EXPECT_EQ(
        velmo_test::RawStore(after->Path(), kKey, kdfIterations).Rows("pragma integrity_check"),
        std::vector<std::vector<std::string>>{{"ok"}});
    std::map<int64_t, common::DownLoadHistory> stored;
    for (const auto& h : after->QueryDownloadHistoryList("", {}, 1, 100000, 0).DownLoadHistory)
      stored[h.HistoryId] = h;
    // Every acknowledged row is there as last acknowledged, or (the row of the write in flight)
    // wholly as that write made it; nothing else is there.
    for (const auto& [id, row] : acknowledged) {
      auto it = stored.find(id);
      ASSERT_NE(it, stored.end()) << "acknowledged row " << id << " lost";
      const bool asInFlight = inFlight && inFlight->HistoryId == id && it->second == *inFlight;
      EXPECT_TRUE(it->second == row || asInFlight) << "row " << id << " is neither old nor new";
    }
    for (const auto& [id, row] : stored) {
      if (acknowledged.count(id)) continue;
      ASSERT_TRUE(inFlight && inFlight->HistoryId == id) << "row " << id << " was never written";
      EXPECT_TRUE(row == *inFlight) << "row " << id << " holds part of a write";
    }
    expectedRows_ = static_cast<int64_t>(stored.size());
  }

  static constexpr int kMaxWrites = 150;
  int64_t expectedRows_ = 0;
};

std::unique_ptr<velmo_test::TempDir> StorePowerCut::base_;
base::Error StorePowerCut::baseError_;

TEST_F(StorePowerCut, EveryWriteThatReturnedSurvivesTheCut) {
  for (int run = 0; run < 24; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    velmo_test::TempDir dir;
    std::unique_ptr<sqlite::Store> after;
    CutAndRestart(run, dir, after);
  }
}

// The file a cut left behind, once the store has been opened and closed again, is an ordinary
// store file to the sqlcipher tool.
TEST_F(StorePowerCut, TheToolReadsTheFileAfterACut) {
  if (std::string(VELMO_SQLCIPHER_CLI).empty())
    GTEST_SKIP() << "the sqlcipher tool is not installed (scripts/setup.sh installs it)";
  for (int run : {100, 101, 102}) {
    SCOPED_TRACE("run " + std::to_string(run));
    velmo_test::TempDir dir;
    std::unique_ptr<sqlite::Store> after;
    CutAndRestart(run, dir, after, /*kdfIterations=*/0);
    ASSERT_TRUE(after);
    ASSERT_TRUE(after->Close().ok());
    const std::string path = after->Path();
    after.reset();
    const auto cli = velmo_test::RunSqlcipherCli(
        path, std::string("PRAGMA key = '") + kKey +
                  "';\npragma integrity_check;\nselect count(*) from download_history;\n");
    EXPECT_EQ(cli.status, 0) << cli.out;
    EXPECT_EQ(cli.out, "ok\nok\n" + std::to_string(expectedRows_) + "\n");
  }
}

}  // namespace
