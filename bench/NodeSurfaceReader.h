// The app's side of shared surfaces for benchmarks: the surface addon in a
// real Node process, which reads one pixel of every frame it gets and
// releases it at once, and says how many it got so far for each line of its
// input, and once more when its input ends.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tolvan::bench {

inline constexpr const char* kNodeSurfaceReader = R"(
const surfaces = require(process.env.TOLVAN_SURFACE_ADDON);
let frames = 0;
const name = surfaces.startReceiver((frame) => {
  surfaces.readPixel(frame.id, frame.width - 1, frame.height - 1);
  surfaces.release(frame.id);
  ++frames;
});
process.stdout.write(name + '\n');
process.stdin.on('data', () => process.stdout.write(frames + '\n'));
process.stdin.on('end', () => {
  process.stdout.write(frames + '\n');
  surfaces.stopReceiver();
});
)";

struct NodeSurfaceReader {
  pid_t pid = -1;
  FILE* out = nullptr;  // its standard output
  int in = -1;          // its standard input
  std::string name;     // its receiver's name

  // Starts it and reads its receiver's name; false when it didn't start.
  bool start() {
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      setenv("TOLVAN_SURFACE_ADDON", TOLVAN_ADDON_DIR "/zadudi-dadudav-eriri.node", 1);
      execlp("node", "node", "-e", kNodeSurfaceReader, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in = toChild[1];
    out = fdopen(fromChild[0], "r");
    char line[256] = {};
    if (!fgets(line, sizeof line, out)) return false;
    name = line;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return !name.empty();
  }
  // The frames it got so far; -1 when it doesn't say.
  long frames() {
    if (write(in, "\n", 1) != 1) return -1;
    char line[64] = {};
    return fgets(line, sizeof line, out) ? std::atol(line) : -1;
  }
  // Ends its input and reads the frames it got.
  long finish() {
    close(in);
    char line[64] = {};
    const long frames = fgets(line, sizeof line, out) ? std::atol(line) : -1;
    fclose(out);
    waitpid(pid, nullptr, 0);
    return frames;
  }
};

}  // namespace tolvan::bench
