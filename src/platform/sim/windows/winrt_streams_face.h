// What the sessions' file of the desktop's Windows face takes from the streams' file: the
// thumbnail's stream reference and the DataReader class's factory. Any thread.
#pragma once

#include <activation.h>

#include <memory>

#include "platform/media_sessions.h"
#include "platform/sim/windows/face_object.h"

namespace carvox::sim::face {

// A new face object over the model's stream reference, its one reference the caller's.
rt::IRandomAccessStreamReference* NewStreamReference(
    std::unique_ptr<platform::StreamReference> model);

// The activation factory of the DataReader class, its one reference the caller's.
IActivationFactory* NewDataReaderFactory();

}  // namespace carvox::sim::face
