// CPU time of this process and of other processes, and the floor processes
// that benchmarks start beside what they measure.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tolvan::bench {

inline double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// utime + stime of another process, in seconds; -1 when it cannot be read.
inline double childCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The fields after the command name, which is in brackets.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1.0;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 13) return -1.0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// gst-launch-1.0 running `graph` quietly; its pid, or -1.
inline pid_t startGstLaunch(const std::string& graph) {
  const pid_t child = fork();
  if (child == 0) {
    const std::string command = "exec gst-launch-1.0 -q " + graph + " >/dev/null 2>&1";
    execlp("sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

inline void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// The audio mixer's program pipeline with no source, in gst-launch-1.0
// syntax: live silence into the program mixer "pm" and the monitor mixer
// "mm", the program chain (volume, level, a paced sink and a tap) and the
// monitor chain (a paced sink and a tap). Sources link into "pm." and "mm.".
inline const char* mixerFloorGraph() {
  return "audiotestsrc wave=silence is-live=true samplesperbuffer=480 ! "
         "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! tee name=st "
         "st. ! queue leaky=downstream max-size-buffers=0 max-size-bytes=0 max-size-time=200000000 ! pm. "
         "st. ! queue leaky=downstream max-size-buffers=0 max-size-bytes=0 max-size-time=200000000 ! mm. "
         "audiomixer name=pm latency=40000000 ! "
         "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! volume ! "
         "level interval=50000000 post-messages=true ! tee name=pt "
         "pt. ! queue leaky=downstream max-size-buffers=0 max-size-bytes=0 max-size-time=200000000 ! "
         "fakesink sync=true "
         "pt. ! queue leaky=downstream max-size-buffers=50 max-size-bytes=0 max-size-time=0 ! "
         "appsink sync=false async=false max-buffers=1 drop=true emit-signals=true "
         "audiomixer name=mm latency=40000000 ! "
         "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! tee name=mt "
         "mt. ! queue leaky=downstream max-size-buffers=0 max-size-bytes=0 max-size-time=200000000 ! "
         "fakesink sync=true "
         "mt. ! queue leaky=downstream max-size-buffers=50 max-size-bytes=0 max-size-time=0 ! "
         "appsink sync=false async=false max-buffers=1 drop=true emit-signals=true";
}

}  // namespace tolvan::bench
