// The in-process line to a simulated station: each Send is one frame for
// the station, whose reply is queued and delivered at once by Receive; and
// the two ways a station enters mdmlnk (listed for dialling, calling in).
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "station/station.h"

namespace peraxsim {
namespace {

class StationLine final : public mdmlnk::Line {
 public:
  explicit StationLine(std::shared_ptr<Station> station) : station_(std::move(station)) {}

  uint32_t Send(const uint8_t* bytes, uint32_t length) override {
    if (!station_ || hungUp_ || cut_) return mdmlnk::kBroken;
    if (bytes == nullptr && length != 0) return mdmlnk::kWriteError;
    const std::vector<uint8_t> reply = station_->Handle(bytes, length);
    queue_.insert(queue_.end(), reply.begin(), reply.end());
    if (station_->TakeCut()) cut_ = true;
    return mdmlnk::kOk;
  }

  uint32_t Receive(uint8_t* destination, uint32_t wanted, uint32_t* received, uint32_t) override {
    uint32_t delivered = 0;
    if (destination != nullptr) {
      delivered = static_cast<uint32_t>(std::min<size_t>(wanted, queue_.size()));
      std::copy_n(queue_.begin(), delivered, destination);
      queue_.erase(queue_.begin(), queue_.begin() + delivered);
    }
    if (received != nullptr) *received = delivered;
    // What the station sent before the cut arrives; then the line is gone.
    if (delivered == 0 && wanted != 0 && cut_) return mdmlnk::kBroken;
    return delivered == 0 && wanted != 0 ? mdmlnk::kCommError : mdmlnk::kOk;
  }

  void Flush() override { queue_.clear(); }

  uint32_t HangUp() override {
    hungUp_ = true;
    queue_.clear();
    return mdmlnk::kOk;
  }

 private:
  std::shared_ptr<Station> station_;
  std::deque<uint8_t> queue_;
  bool hungUp_ = false;
  bool cut_ = false;
};

}  // namespace

std::unique_ptr<mdmlnk::Line> MakeLine(std::shared_ptr<Station> station) {
  return std::make_unique<StationLine>(std::move(station));
}

void Attach(std::shared_ptr<Station> station) {
  if (!station) return;
  const uint8_t number = station->number();
  mdmlnk::SetStation(number, [station](uint16_t, uint32_t* status) {
    if (status != nullptr) *status = mdmlnk::kOk;
    return MakeLine(station);
  });
}

int PlaceAlarmCall(std::shared_ptr<Station> station) {
  if (!station) return -1;
  return mdmlnk::AddIncomingCall(MakeLine(std::move(station)));
}

}  // namespace peraxsim
