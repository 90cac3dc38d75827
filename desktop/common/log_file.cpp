#include "common/log_file.h"

#include <memory>
#include <utility>

#include "common/log.h"

namespace orlinq {

BoundedLog::BoundedLog(std::unique_ptr<LogStore> store, size_t maxBytes)
    : store_(std::move(store)), max_(maxBytes) {}

void BoundedLog::write(std::string_view line) {
  std::string cut;
  if (line.size() > max_) {
    cut.assign(line.substr(0, max_ - 1)).push_back('\n');
    line = cut;
  }
  Result<uint64_t> size = store_->size();
  if (!size) return;
  if (*size + line.size() > max_) {
    Result<std::string> old = store_->readAll();
    if (!old) return;
    // Keep the newest lines that fit in three quarters of the bound with
    // the new line, starting at a line's beginning.
    const size_t keep = max_ / 4 * 3 > line.size() ? max_ / 4 * 3 - line.size() : 0;
    size_t from = old->size() > keep ? old->size() - keep : 0;
    if (from > 0) {
      size_t nl = old->find('\n', from - 1);
      from = nl == std::string::npos ? old->size() : nl + 1;
    }
    if (!store_->replace(std::string_view(*old).substr(from))) return;
  }
  (void)store_->append(line);
}

Status enableLogFile(const std::string& path, size_t maxBytes) {
  Result<std::unique_ptr<LogStore>> store = openLogStore(path);
  if (!store) return store.error().wrap("log file " + path);
  auto log = std::make_shared<BoundedLog>(std::move(*store), maxBytes);
  log::setSink([log](std::string_view line) { log->write(line); });
  return {};
}

}  // namespace orlinq
