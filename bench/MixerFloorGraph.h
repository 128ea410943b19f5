// The audio mixer's floor graph, shared by the mixer benchmarks.
#pragma once

namespace tolvan::bench {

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
