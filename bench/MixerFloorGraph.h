// The audio mixer's floor graph, shared by the mixer benchmarks.
#pragma once

#include <string>

namespace tolvan::bench {

// The audio mixer's program pipeline with no source, in gst-launch-1.0
// syntax: live silence into the program mixer "pm" and the monitor mixer
// "mm", the program chain (volume, level, a paced sink and a tap) and the
// monitor chain (a paced sink, a tap and the monitor's playback, which the
// engine runs in a pipeline of its own). Sources link into "pm." and "mm.".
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
         "appsink sync=false async=false max-buffers=1 drop=true emit-signals=true "
         "mt. ! queue ! audioconvert ! audioresample ! fakesink sync=true";
}

// One test tone as the engine runs it, in its own capture chain joined to
// the mix (converted, measured there and again in the mix), teed as "t" + i
// into "pm." and "mm.". Further branches may take "t<i>.".
inline std::string toneFloorChain(int i) {
  const std::string t = "t" + std::to_string(i);
  return " audiotestsrc is-live=true samplesperbuffer=480 freq=1000 volume=0.5 ! "
         "audioconvert ! audioresample ! "
         "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
         "level interval=50000000 post-messages=true ! "
         "level interval=50000000 post-messages=true ! tee name=" + t + " " +
         t + ". ! queue leaky=downstream max-size-buffers=0 max-size-bytes=0 "
         "max-size-time=200000000 ! pm. " +
         t + ". ! queue leaky=downstream max-size-buffers=0 max-size-bytes=0 "
         "max-size-time=200000000 ! mm.";
}

// Aux bus i as the engine builds it, fed by the live silence ("st.") and by
// each of `tones` tone chains ("t<n>.").
inline std::string busFloorChain(int i, int tones) {
  const std::string b = "bus" + std::to_string(i);
  const std::string leaky =
      "queue leaky=downstream max-size-buffers=0 max-size-bytes=0 max-size-time=200000000";
  std::string graph = " st. ! " + leaky + " ! audiomixer name=" + b +
                      " latency=40000000 start-time-selection=first ! "
                      "audio/x-raw,format=F32LE,rate=48000,channels=2,layout=interleaved ! "
                      "volume ! level interval=50000000 post-messages=true ! tee name=" + b +
                      "t " + b + "t. ! " + leaky + " ! fakesink sync=true async=false " + b +
                      "t. ! queue leaky=downstream max-size-buffers=50 max-size-bytes=0 "
                      "max-size-time=0 ! appsink sync=false async=false max-buffers=1 "
                      "drop=true emit-signals=true";
  for (int t = 0; t < tones; ++t) {
    graph += " t" + std::to_string(t) + ". ! " + leaky + " ! " + b + ".";
  }
  return graph;
}

}  // namespace tolvan::bench
