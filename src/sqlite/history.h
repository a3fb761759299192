// The history writes that the download engine and the upload route make, as an interface so
// that those callers depend on two operations rather than on the whole store.
#pragma once

#include "base/result.h"
#include "common/records.h"

namespace sqlite {

// One write of a download_history row.
struct HistoryWrite {
  enum class Kind {
    kAdd,   // a new row
    kSave,  // new values for the row of record.HistoryId
  };
  Kind kind = Kind::kAdd;
  common::DownLoadHistory record;

  friend bool operator==(const HistoryWrite&, const HistoryWrite&) = default;
};

// Implemented by Store; may be called from any thread. Each call is one write and returns its
// error (the implementation logs failures itself).
class HistoryWriter {
 public:
  virtual ~HistoryWriter() = default;

  // Adds a row holding every field of `record` under record.HistoryId (which must be set);
  // Share.ShareId is its share id (0 for a received upload), CreateTime and UpdateTime its
  // times.
  virtual base::Error AddHistory(const common::DownLoadHistory& record) = 0;

  // Stores Title, LocalPath, Ip, Ext, Size, Finish, Status and UpdateTime of `record` in the
  // row of record.HistoryId; its share id and creation time stay as they were.
  virtual base::Error SaveHistory(const common::DownLoadHistory& record) = 0;

  base::Error Write(const HistoryWrite& write) {
    return write.kind == HistoryWrite::Kind::kAdd ? AddHistory(write.record)
                                                  : SaveHistory(write.record);
  }
};

}  // namespace sqlite
