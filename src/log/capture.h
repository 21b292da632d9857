// A logger that keeps every record, installed for its lifetime; meant for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tarvik/log/log.h"

namespace tarvik::log {

struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
};

class CaptureLogger final : public Logger {
 public:
  // Installs itself when constructed and puts back the logger it replaced when destroyed, so
  // nested capture loggers must be destroyed in the reverse order of their creation.
  CaptureLogger() { previous_ = set_logger(this); }
  ~CaptureLogger() override { set_logger(previous_); }
  CaptureLogger(const CaptureLogger&) = delete;
  CaptureLogger& operator=(const CaptureLogger&) = delete;

  void log(const Record& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Copies target and message, because a Record only holds string views into the caller's text.
    records_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }

  // Returns a copy taken under the lock, so other threads can keep logging while the caller reads
  // it.
  std::vector<CapturedRecord> records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  Logger* previous_ = nullptr;
  mutable std::mutex mu_;
  std::vector<CapturedRecord> records_;
};

}  // namespace tarvik::log
