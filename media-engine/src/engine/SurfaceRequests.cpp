// surface.update: native video surfaces, refused on this platform after the
// request's own checks.
#include "engine/EngineRuntime.h"

#include <algorithm>
#include <charconv>

#include "engine/ParamReaders.h"
#include "engine/Protocol.h"

namespace tolvan {

void EngineRuntime::handleSurfaceUpdate(const std::string& id, const std::string&, const Json& params) {
  auto bad = [&](const std::string& message) {
    respondError(id, protocol::code::kBadRequest, message, false);
  };
  std::string error;
  std::string surfaceId;
  std::string parentText;
  SurfacePlacement placement;
  // Reads into a local placement; nothing reaches videoSurfaces_ until every check below has
  // passed. The 20 characters for parentHandle are the digits of the largest 64-bit value.
  if (!params::readString(params, "surfaceId", 160, true, surfaceId, error) ||
      !params::readString(params, "parentHandle", 20, true, parentText, error) ||
      !params::readInt(params, "contentX", -65536, 65536, placement.contentX, error) ||
      !params::readInt(params, "contentY", -65536, 65536, placement.contentY, error) ||
      !params::readInt(params, "x", -32768, 32767, placement.x, error) ||
      !params::readInt(params, "y", -32768, 32767, placement.y, error) ||
      !params::readInt(params, "width", 0, 16384, placement.width, error) ||
      !params::readInt(params, "height", 0, 16384, placement.height, error) ||
      !params::readBool(params, "visible", placement.visible, error)) {
    bad(error);
    return;
  }
  // Optional: without "holes" the placement keeps its list as constructed. An explicit null is
  // present and not an array, so it is refused.
  if (const auto holes = params.find("holes"); holes != params.end()) {
    if (!holes->is_array() || holes->size() > 8) {
      bad("holes must be an array of at most 8 rects");
      return;
    }
    for (const Json& hole : *holes) {
      SurfaceRect rect;
      if (hole.is_object() &&
          (!params::readInt(hole, "x", 0, 16384, rect.x, error) ||
           !params::readInt(hole, "y", 0, 16384, rect.y, error) ||
           !params::readInt(hole, "width", 0, 16384, rect.width, error) ||
           !params::readInt(hole, "height", 0, 16384, rect.height, error))) {
        bad("holes: " + error);
        return;
      }
      placement.holes.push_back(rect);
    }
  }
  // Asks for strictly more than the prefix: "thumbnail:cam1" passes, "thumbnail:" alone does not.
  auto hasNonEmptySuffix = [&surfaceId](std::string_view prefix) {
    return surfaceId.size() > prefix.size() && surfaceId.compare(0, prefix.size(), prefix) == 0;
  };
  if (surfaceId != "preview" && surfaceId != "program" && !hasNonEmptySuffix("thumbnail:") &&
      !hasNonEmptySuffix("output:")) {
    bad("surfaceId must be preview, program, thumbnail:<inputId> or output:<outputId>");
    return;
  }
  uint64_t parentHandle = 0;
  const auto [end, status] =
      std::from_chars(parentText.data(), parentText.data() + parentText.size(), parentHandle);
  // Each test catches another kind of text. The status covers a text that does not start with a
  // number and one too large, such as twenty nines; the end pointer covers trailing characters, as
  // in "12a", where parsing stops at the "a".
  if (status != std::errc() || end != parentText.data() + parentText.size() ||
      !std::all_of(parentText.begin(), parentText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    bad("parentHandle must be a decimal string");
    return;
  }
  std::string message;
  // Comes last so that a malformed request gets kBadRequest, and only a well-formed one can get
  // kUnsupported with the reason update gives.
  if (!videoSurfaces_.update(surfaceId, parentHandle, placement, message)) {
    respondError(id, protocol::code::kUnsupported, message, false);
    return;
  }
  // Answers with this surface's entry, not the whole description.
  respondOk(id, videoSurfaces_.describe()[surfaceId]);
}

}  // namespace tolvan
