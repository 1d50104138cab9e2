// A scratch working directory for one tool run: created fresh, entered, and
// left and removed at the end, with the caller's directory restored. Paths
// the caller named must be made absolute before it is entered.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host_os.h"
#include "mdmlnk/mdmlnk_control.h"
#include "orvhost/orvhost_control.h"

namespace vpihost {

class Scratch {
 public:
  Scratch() {
    std::string why;
    const std::string dir = os::MakeTempDir("vpihost-tool-", &why);
    if (dir.empty()) return;
    std::error_code ec;
    old_ = std::filesystem::current_path(ec);
    std::filesystem::current_path(dir, ec);
    if (ec) {
      std::filesystem::remove(dir, ec);
      return;
    }
    dir_ = dir;
    mdmlnk::Reset();
    orvhost::Reset();
  }
  ~Scratch() {
    mdmlnk::Reset();
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  bool ok() const { return !dir_.empty(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path old_;
};

// An absolute form of a path the user gave, taken before a Scratch is entered.
inline std::string Absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.string();
}

}  // namespace vpihost
