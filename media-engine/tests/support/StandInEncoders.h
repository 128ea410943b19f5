// Stand-in video encoders registered in this process's GStreamer registry,
// for catalogue rows and probe outcomes this machine has no encoder for
// (hardware encoders, other plugins, odd caps, encoders that fail or hang).
#pragma once

#include <string>
#include <vector>

namespace tolvan::test {

enum class StandInBehaviour {
  ENCODE,   // passes every buffer on under its first source caps
  SWALLOW,  // drops every buffer, passes end of stream on
  FAIL,     // posts an error with a debug text of several lines
  HANG,     // drops buffers and end of stream
  STALL,    // holds its first buffer in the chain function until
            // releaseStalledStandIns(), then drops buffers like SWALLOW
  REFUSE_START,  // fails going from READY to PAUSED, as an encoder whose
                 // device won't open does
};

enum class StandInPropertyType { UINT, INT, UINT64, INT64, FLOAT, DOUBLE, BOOLEAN, ENUM };

// A read-write property of a stand-in, stored per instance. Numbers range over
// min..max and start at `initial` (a boolean: non-zero is true); an
// enumeration has the values 0, 1, ... named by `nicks` and starts at 0.
struct StandInProperty {
  std::string name;
  StandInPropertyType type = StandInPropertyType::UINT;
  double min = 0;
  double max = 0;
  double initial = 0;
  std::vector<std::string> nicks = {};
};

struct StandInEncoder {
  std::string name;
  std::string klass = "Codec/Encoder/Video";
  std::vector<std::string> srcCaps;   // one source template each
  std::vector<std::string> sinkCaps;  // one sink template each; "ANY" for any
  unsigned rank = 0;
  StandInBehaviour behaviour = StandInBehaviour::ENCODE;
  std::vector<StandInProperty> properties = {};
};

// Registers the encoders as the elements of a static plugin named `plugin`,
// once per plugin name in the process (later calls for that name do
// nothing). GStreamer must be initialised.
void registerStandInPlugin(const std::string& plugin, const std::vector<StandInEncoder>& encoders);

// The debug text a FAIL stand-in posts: its last line is 400 "x".
std::string standInDebugText();

// Lets every STALL stand-in that holds a buffer now go on; later instances
// stall again.
void releaseStalledStandIns();

// How many STALL stand-ins hold a buffer right now.
int stalledStandIns();

// The raw "format" of the last caps the named stand-in was given; empty
// before any.
std::string lastInputFormat(const std::string& element);

}  // namespace tolvan::test
