// The CPU image processor of one input pipeline: applies the input's look to
// 8-bit RGBA frames in place and rotates frames by a free angle, splitting
// the rows of large frames over a small pool of worker threads.
//
// `set` runs on the main loop and `active` on any thread; `process` and
// `rotate` run on the input's one streaming thread and must never be called
// from two threads at once.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "input/LookParams.h"

namespace tolvan {

class LookProcessor {
 public:
  static constexpr int kCurveSize = 4096;

  // Everything per-frame work needs, computed once per `set` and never
  // changed afterwards, so frames can keep using it while a new one is made.
  struct Prepared {
    explicit Prepared(const LookParams& look);

    // The key mask of one pixel: 0 inside the similarity radius, 1 beyond
    // the soft edge.
    float keyMask(float r, float g, float b) const;
    // One pixel through every colour stage in order. neighbourSum is the sum
    // of the four neighbours' key masks and ownMask the pixel's own; either
    // may be negative, meaning "derive it from the pixel".
    void shade(float& r, float& g, float& b, float& a, float neighbourSum, float ownMask) const;
    void applyLut(float& r, float& g, float& b) const;

    LookParams params;
    std::array<float, 3> domainScale{};
    std::array<float, 3> gains{1.0f, 1.0f, 1.0f};
    std::array<float, 3> offsets{0.0f, 0.0f, 0.0f};
    std::array<std::array<float, 3>, 3> matrix{{{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}};
    std::array<float, 3> matrixOffsets{0.0f, 0.0f, 0.0f};
    bool tone = false;
    std::array<std::array<float, kCurveSize>, 3> curves{};
    // Pure per-channel looks go through three byte tables instead.
    bool eightBit = false;
    std::array<std::array<uint8_t, 256>, 3> tables{};
    std::array<float, 2> keyDirection{0.0f, 0.0f};
    float similaritySquared = 0.0f;
    // See LookProcessor::lutUsable.
    bool lutUsable = false;
  };

  // workerCount 0 (what the engine uses) follows the machine: hardware
  // threads minus one, at least one, at most four. Benchmarks pass their own.
  explicit LookProcessor(int workerCount = 0);
  ~LookProcessor();
  LookProcessor(const LookProcessor&) = delete;
  LookProcessor& operator=(const LookProcessor&) = delete;

  static int defaultWorkerCount(unsigned hardwareThreads);
  // The table is there, has at least two entries per axis and holds all
  // size³ triples; anything less is never read.
  static bool lutUsable(const LookParams::Lut& lut);
  // Whether the look changes any frame; `set` with one that doesn't leaves
  // the processor inactive.
  static bool activates(const LookParams& look);
  int workerCount() const { return static_cast<int>(workers_.size()); }

  void set(const LookParams& look);
  bool active() const;

  void process(uint8_t* frame, int width, int height, int stride);
  void rotate(uint8_t* frame, int width, int height, int stride, double degrees);

 private:
  // A borrowed callable over a row range; the pool never owns the work, so
  // handing a job over allocates nothing.
  struct RowJob {
    void* context = nullptr;
    void (*run)(void* context, int firstRow, int endRow) = nullptr;
  };

  template <typename Fn>
  void parallelRows(int rows, Fn& fn) {
    RowJob job{&fn, [](void* context, int first, int end) { (*static_cast<Fn*>(context))(first, end); }};
    runRows(rows, job);
  }
  void runRows(int rows, const RowJob& job);
  // Copies the frame's rows into `copy` as a job of its own: what follows
  // reads rows around its own, so the whole copy has to be there first, and
  // one thread copying alone would leave the workers idle.
  void copyFrame(const uint8_t* frame, uint8_t* copy, int height, int stride);
  void workerLoop();

  static void processRows(const Prepared& p, const uint8_t* sharpenCopy, const float* mask,
                          uint8_t* frame, int width, int height, int stride, int firstRow,
                          int endRow);

  mutable std::mutex mutex_;
  std::shared_ptr<const Prepared> prepared_;
  // Whether prepared_ is set; read per frame without the lock.
  std::atomic<bool> active_{false};

  std::vector<uint8_t> sharpenCopy_;
  std::vector<float> mask_;
  std::vector<uint8_t> rotationCopy_;

  std::vector<std::thread> workers_;
  // Whether waiting threads spin before they sleep (see the constructor).
  bool spin_ = false;
  std::mutex poolMutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  RowJob job_;
  bool hasJob_ = false;
  int jobRows_ = 0;
  int chunkCount_ = 0;
  int nextChunk_ = 0;
  // What a waiting thread polls while it spins is atomic so it can be read
  // without the pool mutex; it is still only changed under it.
  std::atomic<int> chunksDone_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace tolvan
