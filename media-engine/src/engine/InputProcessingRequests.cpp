// "input.setProcessing": the CPU look of an input (sharpen, chroma key, luma
// key, colour, grade and a 3D LUT from a file). A request sets the whole
// look: a block it leaves out turns that stage off.
#include "engine/EngineRuntime.h"

#include <array>
#include <span>

#include "engine/ParamReaders.h"
#include "engine/Protocol.h"
#include "engine/RequestShapes.h"
#include "input/LookProcessor.h"

namespace tolvan {
namespace {

// A number within [min, max] into a float field that holds the default.
bool readFloat(const Json& from, std::string_view key, double min, double max, float& out,
               std::string& error) {
  double value = out;
  if (!params::readNumber(from, key, min, max, value, error)) return false;
  out = static_cast<float>(value);
  return true;
}

bool readVector(const Json& from, std::string_view key, double min, double max,
                std::array<float, 3>& out, std::string& error) {
  return params::readVec3(from, key, min, max, std::span<float, 3>(out), error);
}

bool readKey(const Json& block, LookParams::Key& key, std::string& error) {
  key.enabled = true;
  return readFloat(block, "cb", 0, 1, key.cb, error) && readFloat(block, "cr", 0, 1, key.cr, error) &&
         readFloat(block, "similarity", 0, 1, key.similarity, error) &&
         readFloat(block, "smoothness", 0, 1, key.smoothness, error) &&
         readFloat(block, "spill", 0, 1, key.spill, error);
}

bool readLumaKey(const Json& block, LookParams::LumaKey& lumaKey, std::string& error) {
  bool invert = false;
  if (!readFloat(block, "threshold", 0, 1, lumaKey.threshold, error) ||
      !readFloat(block, "smoothness", 0.001, 1, lumaKey.smoothness, error) ||
      !params::readBool(block, "invert", invert, error)) {
    return false;
  }
  lumaKey.mode = invert ? 2u : 1u;
  return true;
}

bool readColor(const Json& block, LookParams::Color& color, std::string& error) {
  color.enabled = true;
  return readFloat(block, "brightness", -1, 1, color.brightness, error) &&
         readFloat(block, "contrast", 0, 3, color.contrast, error) &&
         readFloat(block, "saturation", 0, 3, color.saturation, error) &&
         readFloat(block, "gammaInv", 0.2, 5, color.gammaInv, error) &&
         readFloat(block, "hueCos", -1, 1, color.hueCos, error) &&
         readFloat(block, "hueSin", -1, 1, color.hueSin, error) &&
         readVector(block, "whiteBalance", 0, 3, color.whiteBalance, error) &&
         readFloat(block, "shadows", -1, 1, color.shadows, error) &&
         readFloat(block, "highlights", -1, 1, color.highlights, error);
}

bool readGrade(const Json& block, LookParams::Grade& grade, std::string& error) {
  grade.enabled = true;
  return readVector(block, "lift", -2, 2, grade.lift, error) &&
         readVector(block, "gain", 0, 5, grade.gain, error) &&
         readVector(block, "gammaInv", 0.05, 20, grade.gammaInv, error);
}

// Everything of the "lut" block but its table.
bool readLut(const Json& block, LookParams::Lut& lut, std::string& path, std::string& error) {
  std::string stage = "after";
  if (!params::readString(block, "path", 4096, true, path, error) ||
      !params::readInt(block, "size", 2, 129, lut.size, error)) {
    return false;
  }
  if (!params::member(block, "size")) {
    error = "size is required";
    return false;
  }
  if (!params::readEnum(block, "stage", {"before", "after"}, stage, error) ||
      !readFloat(block, "amount", 0, 1, lut.amount, error) ||
      !readVector(block, "domainMin", -100, 100, lut.domainMin, error) ||
      !readVector(block, "domainMax", -100, 100, lut.domainMax, error)) {
    return false;
  }
  lut.stage = stage == "before" ? 1 : 2;
  return true;
}

}  // namespace

void EngineRuntime::handleSetProcessing(const std::string& id, const std::string&,
                                        const Json& params) {
  auto bad = [&](const std::string& message) {
    respondError(id, protocol::code::kBadRequest, message, false);
  };
  std::string error;
  std::string inputId;
  LookParams look;
  if (!params::readString(params, "inputId", 128, true, inputId, error) ||
      !readFloat(params, "sharpen", 0, 1, look.sharpen, error)) {
    bad(error);
    return;
  }
  // Every block's shape is checked before any block is read.
  for (const char* name : {"key", "lumaKey", "color", "grade", "lut"}) {
    const Json* block = params::member(params, name);
    if (block && !block->is_object()) {
      bad(std::string(name) + " must be an object");
      return;
    }
  }
  const Json* key = params::member(params, "key");
  const Json* lumaKey = params::member(params, "lumaKey");
  const Json* color = params::member(params, "color");
  const Json* grade = params::member(params, "grade");
  const Json* lut = params::member(params, "lut");
  std::string lutPath;
  if ((key && !readKey(*key, look.key, error)) ||
      (lumaKey && !readLumaKey(*lumaKey, look.lumaKey, error)) ||
      (color && !readColor(*color, look.color, error)) ||
      (grade && !readGrade(*grade, look.grade, error)) ||
      (lut && !readLut(*lut, look.lut, lutPath, error))) {
    bad(error);
    return;
  }
  const uint64_t sequence = ++processingSequence_[inputId];
  if (!lut) {
    applyProcessing(id, inputId, look, sequence);
    return;
  }
  // Loaded before the input is looked up: the table stays cached even for
  // an id that names no input. A first load answers once the file is read.
  const int32_t size = look.lut.size;
  lutCache_.table(lutPath, size, [this, id, inputId, look, sequence](LutCache::Outcome outcome) mutable {
    if (!outcome.table) {
      const bool shutdown = outcome.code == std::string_view(protocol::code::kShuttingDown);
      respondError(id, outcome.code, outcome.message, shutdown);
      return;
    }
    look.lut.data = std::move(outcome.table);
    applyProcessing(id, inputId, look, sequence);
  });
}

void EngineRuntime::applyProcessing(const std::string& id, const std::string& inputId,
                                    const LookParams& look, uint64_t sequence) {
  const bool active = LookProcessor::activates(look);
  if (!production_ || !production_->hasInput(inputId)) {
    respondError(id, protocol::code::kNotFound, "No input " + inputId, false);
    return;
  }
  // A later request for the input was applied while this one's table was
  // read: this one counts as applied and replaced at once.
  if (sequence != processingSequence_[inputId]) {
    respondOk(id, {{"inputId", inputId}, {"active", active}});
    return;
  }
  production_->setInputProcessing(inputId, look);
  respondOk(id, {{"inputId", inputId}, {"active", active}});
}

}  // namespace tolvan
