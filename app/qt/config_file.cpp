#include "app/qt/config_file.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include "app/core/config_text.h"
#include "core/paths.h"

namespace quellmark::app::ConfigFile {

namespace {

QString q(const std::string& bytes) { return QFile::decodeName(QByteArray::fromStdString(bytes)); }

}  // namespace

Result<void> setProtected(const std::vector<std::string>& folders, const std::string& home) {
  const std::string path = configPath(home);
  auto old = readConfigText(path);
  if (!old) return fail(std::move(old.error()));
  auto text = withProtected(old->value_or(std::string()), folders, home);
  if (!text) return fail(std::move(text.error()));

  const std::string folder = paths::join(home, ".quellmark");
  if (!QDir().mkpath(q(folder))) return fail("could not create {}", folder);

  // QSaveFile writes a temporary file beside the target and renames it over
  // the target on commit; it follows a symbolic link to its target and gives
  // the new file the old one's permissions.
  QSaveFile file(q(path));
  if (!file.open(QIODevice::WriteOnly)) {
    return fail("could not write {}: {}", path, file.errorString().toStdString());
  }
  if (file.write(text->data(), static_cast<qint64>(text->size())) != static_cast<qint64>(text->size()) ||
      !file.commit()) {
    return fail("could not write {}: {}", path, file.errorString().toStdString());
  }
  return {};
}

}  // namespace quellmark::app::ConfigFile
