// The engine's start-up (the composition root): every codec folder's registration call.
#pragma once

namespace quarvel {

// Builds the registry's table and runs each codec's registration, in that order; running
// it again puts the table back as start-up left it.
void QVRegisterFormats();
// The start-up steps QVInitEngine runs once (platform/settings.h).
void QVRunEngineInitSteps();

}  // namespace quarvel
