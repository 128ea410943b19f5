/*
 * Answers what a source sends to a bus and reports its settings as JSON, where buses still on
 * their default send are left out.
 */
#include "audio/AudioSourceControls.h"

namespace tolvan {

// Uses find, so asking about an unknown bus stores nothing.
AudioSend AudioSourceControls::send(const std::string& busId) const {
  const auto it = sends.find(busId);
  if (it != sends.end()) return it->second;
  return AudioSend{busId == "master", 1.0};
}

// With no stored sends, "sends" is an empty object.
Json AudioSourceControls::toJson() const {
  Json sendsJson = Json::object();
  for (const auto& [bus, send] : sends) sendsJson[bus] = {{"on", send.on}, {"level", send.level}};
  return {{"gain", gain},
          {"includeInMix", includeInMix},
          {"muted", muted},
          {"soloed", soloed},
          {"followsInputId", followsInputId ? Json(*followsInputId) : Json(nullptr)},
          {"sends", std::move(sendsJson)}};
}

}  // namespace tolvan
