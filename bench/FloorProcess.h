// What benchmarks that measure a floor in a process of its own share:
// starting gst-launch-1.0 on a graph, reading a process's CPU time (or this
// process's), and ending the process.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvan::bench {

inline double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// utime + stime of a process, in seconds; -1 when it can't be read.
inline double processCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The fields after the command name, which is in brackets.
  const size_t name = line.rfind(')');
  if (name == std::string::npos) return -1.0;
  std::istringstream rest(line.substr(name + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 13) return -1.0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// utime + stime of the threads of a process whose names start with
// `prefix` (GStreamer names a streaming thread after its element and pad,
// cut to 15 bytes), in seconds.
inline double threadsCpuSeconds(pid_t pid, const std::string& prefix) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  double total = 0.0;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.compare(open + 1, prefix.size(), prefix) != 0) continue;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    if (fields.size() < 13) continue;
    total += (std::stod(fields[11]) + std::stod(fields[12])) /
             static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return total;
}

// gst-launch-1.0 running `graph` quietly; its pid, or -1.
inline pid_t launchGraph(const std::string& graph) {
  // Made before the fork: the child of a threaded process may not allocate.
  const std::string command = "exec gst-launch-1.0 -q " + graph + " >/dev/null 2>&1";
  const pid_t child = fork();
  if (child == 0) {
    execlp("sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

// CPU seconds of two processes (the engine and its floor) over one span of
// `length`, and the span's real length in seconds.
struct CpuSpan {
  double engine = 0.0;
  double floor = 0.0;
  double seconds = 0.0;
};

inline CpuSpan measureCpu(pid_t engine, pid_t floor, std::chrono::milliseconds length) {
  const double engineBefore = processCpuSeconds(engine);
  const double floorBefore = processCpuSeconds(floor);
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(length);
  return {processCpuSeconds(engine) - engineBefore, processCpuSeconds(floor) - floorBefore,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()};
}

inline void endProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace tolvan::bench
