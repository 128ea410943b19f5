// The system camera a virtual-camera output offers its picture to. One
// implementation per platform, kept in a small library of its own
// (tolvan_camera_sender) so that a test executable can link a sender that
// opens in its place. Plain class: each platform fills in `Impl`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tolvan {

class VirtualCameraSender {
 public:
  static constexpr int kWidth = 1920;
  static constexpr int kHeight = 1080;
  static constexpr std::size_t kRowBytes = kWidth * 3;
  static constexpr std::size_t kFrameBytes = kRowBytes * kHeight;  // 6220800

  // An open camera, or null with `message` saying why there is none.
  static std::unique_ptr<VirtualCameraSender> open(std::string& message);
  ~VirtualCameraSender();  // closes the camera
  VirtualCameraSender(const VirtualCameraSender&) = delete;
  VirtualCameraSender& operator=(const VirtualCameraSender&) = delete;

  // One picture of kFrameBytes: kHeight rows of kWidth pixels, 3 bytes each
  // (blue, green, red), rows of kRowBytes without padding.
  void send(const uint8_t* frame);
  // Whether some application uses the camera now.
  bool connected() const;

  struct Impl;

 private:
  explicit VirtualCameraSender(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvan
