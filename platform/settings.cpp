#include "platform/settings.h"

#include <mutex>

namespace quarvel {

TQVQuarvelGlobalSettings& QVGlobalSettings() {
  static auto* settings = new TQVQuarvelGlobalSettings();
  return *settings;
}

// Each unit that needs start-up work registers a step here as it lands (hooks first,
// then the registry); see engine_init.cpp.
void QVRunEngineInitSteps();

void QVInitEngine() {
  static std::once_flag once;
  std::call_once(once, [] { QVRunEngineInitSteps(); });
}

}  // namespace quarvel
