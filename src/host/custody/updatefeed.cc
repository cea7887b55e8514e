#include "host/custody/updatefeed.h"

#include "host/custody/records.h"

namespace kiv::host::custody {

const json::Table<UpdateRecord>& UpdateRecord::JsonTable() {
  static const json::Table<UpdateRecord> table{
      {
          json::Required("Version", &UpdateRecord::Version),
          FixedBytes("InstallationID", &UpdateRecord::InstallationID),
          json::Required("State", &UpdateRecord::State),
      },
      json::UnknownMembers::kRefuse,
      json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

const json::Table<UpdateWriteJournal>& UpdateWriteJournal::JsonTable() {
  static const json::Table<UpdateWriteJournal> table{
      {
          json::Required("Version", &UpdateWriteJournal::Version),
          json::Required("Before", &UpdateWriteJournal::Before),
          json::Required("After", &UpdateWriteJournal::After),
      },
      json::UnknownMembers::kRefuse,
      json::NameMatch::kAsciiCaseInsensitive};
  return table;
}

}  // namespace kiv::host::custody
