// The readers every request handler uses for its parameters. Each reads one
// key of a JSON object into a destination that holds the caller's default.
// An absent key leaves the default and succeeds; a null member counts as
// present (and is refused) except where a reader says otherwise. A failure
// returns false and replaces the error string with a message fit to send
// back as the request's error; the destination is then not to be used.
// Readers keep no state, log nothing and never throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/Json.h"

namespace tolvan::params {

// A JSON integer (no fraction part, no exponent) within [min, max].
bool readInt(const Json& from, std::string_view key, int32_t min, int32_t max,
             int32_t& out, std::string& error);

// Any finite JSON number within [min, max].
bool readNumber(const Json& from, std::string_view key, double min,
                double max, double& out, std::string& error);

// A finite JSON number from 0 to 1.
bool readFraction(const Json& from, std::string_view key, double& out,
                  std::string& error);

// JSON true or false; nothing else converts.
bool readBool(const Json& from, std::string_view key, bool& out,
              std::string& error);

// A JSON string equal byte for byte to one of the choices.
bool readEnum(const Json& from, std::string_view key,
              std::span<const std::string_view> choices, std::string& out,
              std::string& error);
bool readEnum(const Json& from, std::string_view key,
              std::initializer_list<std::string_view> choices,
              std::string& out, std::string& error);

// A JSON string of 1 to maxBytes bytes, kept as given. With required set an
// absent key fails too.
bool readString(const Json& from, std::string_view key, std::size_t maxBytes,
                bool required, std::string& out, std::string& error);

// Absent or null clears the optional; anything else must be a string as for
// a required readString.
bool readNullableString(const Json& from, std::string_view key,
                        std::size_t maxBytes, std::optional<std::string>& out,
                        std::string& error);

// A bound as messages write it: six digits after the decimal point.
std::string formatBound(double value);

// The member named key, or null when the key is absent or the value read
// from is not an object.
const Json* member(const Json& from, std::string_view key);

}  // namespace tolvan::params
