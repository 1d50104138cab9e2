// The retry loop both transactions share: send, receive, check, and the
// drains that keep a late reply from answering a later request.
#include "host/host.h"
#include "instance/figures.h"
#include "jbus/jbus.h"
#include "os/os.h"

namespace vpiktx {

int Transact(VpiRequest* request, uint8_t* frame, int length, uint8_t* reply, uint32_t needed,
             const TransactionWords& words) {
  VpiInstance* instance = request->instance;
  const auto* record = static_cast<const GateIoRecord*>(request->argument);
  const uint8_t station = static_cast<uint8_t>(record->gate.station);
  const bool write = needed == kWriteReply;

  // Once a reply went missing it may still come, and the station may answer
  // the later attempts as well: a reply to this request must not be taken
  // for the answer to the next one.
  bool lateReplyPossible = false;
  CountLink(instance, station, kRequests);
  for (int number = 1; number <= kAttempts; ++number) {
    if (number > 1) {
      CountLink(instance, station, kRetries);
      os::SleepMs(kRetryPauseMs);
    }
    if (lateReplyPossible) {
      DrainLine(request, station, kQuietHundredths, 0);
    } else {
      MDMLNK_Flush(StationConnection(instance, station));
    }

    int rc = Send(request, frame, length, station);
    if (rc != kLinkOk) {
      err(64, "VPIKTX> %s() %s, retry %d", words.name, words.sendFault, number);
      if (rc == kLinkRetry) continue;
      return 1;
    }
    uint32_t received = 0;
    rc = Receive(request, reply, &received, station, write ? 1 : 0);
    if (rc != kLinkOk) {
      err(64, "VPIKTX> %s() %s, retry %d", words.name, words.receiveFault, number);
      lateReplyPossible = true;
      if (rc == kLinkRetry) {
        CountLink(instance, station, kTimeouts);
        continue;
      }
      return 1;
    }
    // A reply of another station says nothing about this request, nor does
    // its exception code.
    switch (CheckReply(reply, received, station, frame[1])) {
      case ReplyCheck::kWrongStation:
        CountLink(instance, station, kForeignReplies);
        err(64, "VPIKTX> %s() wrong plcaddr %d of rcv. mess., retry %d", words.name, reply[0],
            number);
        continue;
      case ReplyCheck::kBadCrc:
        CountLink(instance, station, kCrcErrors);
        err(64, "VPIKTX> %s() %s, retry %d", words.name, words.crcFault, number);
        continue;
      case ReplyCheck::kWrongFunction:
        CountLink(instance, station, kForeignReplies);
        err(64, "VPIKTX> %s() function %u of rcv. mess. not %u, retry %d", words.name,
            static_cast<unsigned>(reply[1]), static_cast<unsigned>(frame[1]), number);
        lateReplyPossible = true;
        continue;
      case ReplyCheck::kException:
        err(64, "VPIKTX> %s() %s %02xh", words.name, words.exception, reply[2]);
        return 1;
      case ReplyCheck::kOk: break;
    }
    // A reply of another length answers another request: fewer bytes would
    // hand the host bytes of an earlier reply, more would be another read's.
    if (!write && reply[2] != needed) {
      CountLink(instance, station, kForeignReplies);
      err(64, "VPIKTX> %s() byte count %u of rcv. mess. %s %u, retry %d", words.name,
          static_cast<unsigned>(reply[2]), reply[2] < needed ? "less than" : "more than",
          static_cast<unsigned>(needed), number);
      lateReplyPossible = true;
      continue;
    }
    if (lateReplyPossible) DrainLine(request, station, instance->commTimeout, 0);
    return 0;
  }
  return 1;
}

}  // namespace vpiktx
