// A line the worker leaves for the host's log, which only the game thread may write to: the
// worker publishes it, the game thread takes it once and logs it. Either thread, as each says.
#pragma once

#include <cstddef>

namespace carvox {

// Longer lines are cut to fit, as CopyText cuts.
inline constexpr size_t kWorkerLogLineSize = 320;

// Worker: replaces any line the game thread has not taken yet.
void PublishWorkerLogLine(const char* text);

// Game thread: copies the line published since the last take into out (terminated) and
// returns true; false when there is none, or when the worker is publishing right now (the
// next take gets it). Allocates nothing and never waits.
bool TakeWorkerLogLine(char (&out)[kWorkerLogLineSize]);

// Forgets an untaken line (module start, tests).
void ClearWorkerLogLine();

}  // namespace carvox
