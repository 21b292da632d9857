// The installed logger is the facade's only state: one atomic pointer, null by default.
#include "tarvik/log/log.h"

#include <atomic>

namespace tarvik::log {
namespace {

std::atomic<Logger*>& installed() {
  static std::atomic<Logger*> logger{nullptr};
  return logger;
}

void emit(Level level, std::string_view target, std::string_view message) {
  if (Logger* l = installed().load(std::memory_order_acquire)) {
    l->log(Record{level, target, message});
  }
}

}  // namespace

Logger* set_logger(Logger* logger) { return installed().exchange(logger, std::memory_order_acq_rel); }

bool enabled() { return installed().load(std::memory_order_acquire) != nullptr; }

void warn(std::string_view target, std::string_view message) { emit(Level::Warning, target, message); }

void error(std::string_view target, std::string_view message) { emit(Level::Error, target, message); }

}  // namespace tarvik::log
