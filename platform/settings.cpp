#include "platform/settings.h"

#include <mutex>

namespace quarvel {

TQVQuarvelGlobalSettings& QVGlobalSettings() {
  static auto* settings = new TQVQuarvelGlobalSettings();
  return *settings;
}

// The start-up steps (hooks first, then the registry) live in the composition root,
// formats/formats.cpp, which knows every codec; this layer only runs them once.
void QVRunEngineInitSteps();

void QVInitEngine() {
  static std::once_flag once;
  std::call_once(once, [] { QVRunEngineInitSteps(); });
}

}  // namespace quarvel
