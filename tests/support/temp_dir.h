// A fresh temporary folder per test, removed with everything in it when the
// guard ends. Tests work only inside their own folder.
#pragma once

#include <string>

namespace quellmark::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` to `name` inside the folder, creating parent folders.
  std::string write(const std::string& name, const std::string& content) const;
  static std::string read(const std::string& path);

 private:
  std::string path_;
};

}  // namespace quellmark::testing
