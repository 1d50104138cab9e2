// The retry loop both transactions share: send, receive, check, and the
// drains that keep a late reply from answering a later request.
#include "host/host.h"
#include "jbus/jbus.h"
#include "os/os.h"

namespace vpiktx {

int Transact(VpiRequest* request, uint8_t* frame, int length, uint8_t* reply, uint32_t needed,
             AttemptLine line) {
  VpiInstance* instance = request->instance;
  const auto* record = static_cast<const GateIoRecord*>(request->argument);
  const uint8_t station = static_cast<uint8_t>(record->gate.station);
  const bool write = needed == kWriteReply;

  // Once a reply went missing it may still come, and the station may answer
  // the later attempts as well: a reply to this request must not be taken
  // for the answer to the next one.
  bool lateReplyPossible = false;
  for (int number = 1; number <= kAttempts; ++number) {
    const Attempt attempt{number, frame, reply, needed};
    if (number > 1) os::SleepMs(kRetryPauseMs);
    if (lateReplyPossible) {
      DrainLine(request, station, kQuietHundredths, 0);
    } else {
      MDMLNK_Flush(StationConnection(instance, station));
    }

    int rc = Send(request, frame, length, station);
    if (rc != kLinkOk) {
      line(AttemptFault::kSend, attempt);
      if (rc == kLinkRetry) continue;
      return 1;
    }
    uint32_t received = 0;
    rc = Receive(request, reply, &received, station, write ? 1 : 0);
    if (rc != kLinkOk) {
      line(AttemptFault::kReceive, attempt);
      lateReplyPossible = true;
      if (rc == kLinkRetry) continue;
      return 1;
    }
    switch (CheckReply(reply, received, station, frame[1])) {
      case ReplyCheck::kWrongStation: line(AttemptFault::kWrongStation, attempt); continue;
      case ReplyCheck::kBadCrc: line(AttemptFault::kBadCrc, attempt); continue;
      case ReplyCheck::kWrongFunction:
        line(AttemptFault::kWrongFunction, attempt);
        lateReplyPossible = true;
        continue;
      case ReplyCheck::kException: line(AttemptFault::kException, attempt); return 1;
      case ReplyCheck::kOk: break;
    }
    // A reply of another length answers another request: fewer bytes would
    // hand the host bytes of an earlier reply, more would be another read's.
    if (!write && reply[2] != needed) {
      line(reply[2] < needed ? AttemptFault::kFewerBytes : AttemptFault::kMoreBytes, attempt);
      lateReplyPossible = true;
      continue;
    }
    if (lateReplyPossible) DrainLine(request, station, instance->commTimeout, 0);
    return 0;
  }
  return 1;
}

}  // namespace vpiktx
