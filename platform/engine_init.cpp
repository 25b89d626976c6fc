// The engine's start-up order in one place: colour converter and LZW hooks, then the
// format registry. Units add their call here when they land.
#include "platform/settings.h"

namespace quarvel {

void QVRunEngineInitSteps() {
}

}  // namespace quarvel
