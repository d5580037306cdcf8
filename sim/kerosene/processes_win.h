// Processes for the mixer on Windows: each scenario process is a real idle process whose
// image sits at the scenario's path, so that OpenProcess and QueryFullProcessImageNameW answer
// for it as on a player's PC. The scenario's process id stays a label; the audio sessions
// report the real id. Main thread.
#pragma once

#if defined(_WIN32)
#include <cstdint>
#include <map>
#include <string>

namespace kerosene {

class IdleProcesses {
 public:
  IdleProcesses();
  IdleProcesses(const IdleProcesses&) = delete;
  IdleProcesses& operator=(const IdleProcesses&) = delete;
  ~IdleProcesses();  // ends every process, bounded

  // Starts the process for a label (ending the one it had); false with the reason in error.
  bool Start(uint32_t label, const std::u16string& image_path, std::string* error);
  // When these return (bounded), the mixer can no longer name the ended processes.
  void End(uint32_t label);
  void EndAll();
  // The real process id behind a label; the label itself when it has no process, as a
  // process that has ended is still named by its id in the mixer.
  uint32_t RealId(uint32_t label) const;

 private:
  struct Running {
    void* handle;
    uint32_t id;
  };
  std::map<uint32_t, Running> running_;
  // Every process joins this job, which the system ends with its last handle: when this
  // program ends, however it ends, so do its processes. Null when the system has no jobs.
  void* job_ = nullptr;
};

// The idle program's file: kerosene-idle.exe next to the running program.
std::u16string IdleProgramPath();

}  // namespace kerosene
#endif  // _WIN32
