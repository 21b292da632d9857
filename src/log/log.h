// Logging facade: warning and error records with a target. With no logger installed the
// records are discarded; hosts or tests install one to receive them.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::log {

enum class Level { Error, Warning };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// A receiver of records. It must be safe to call from any thread that uses the library.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(const Record& record) = 0;
};

// Installs `logger` (nullptr removes it) and returns the one it replaces. The logger must
// outlive its installation.
Logger* set_logger(Logger* logger);

// True when a logger is installed, so callers can skip building a message nobody reads.
bool enabled();

void warn(std::string_view target, std::string_view message);
void error(std::string_view target, std::string_view message);

}  // namespace tarvik::log
