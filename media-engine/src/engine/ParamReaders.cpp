/*
 * Checks request parameters one key at a time and writes a value out only once its type and range
 * have passed. Each reader looks its key up through member, takes absence as its own case, and
 * otherwise either stores the value or builds a message naming the key. Handlers can therefore
 * chain readers with || and report the first failure. Types are tested before values are
 * extracted, which keeps the JSON library from throwing on a mismatch.
 */
#include "engine/ParamReaders.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace tolvan::params {

namespace {

std::string keyText(std::string_view key) { return std::string(key); }

// Reads a JSON integer without a narrowing or signedness mistake: the parser
// stores non-negative integers as unsigned 64-bit and negative ones as signed
// 64-bit, and either may lie far outside 32 bits.
bool integerInRange(const Json& value, int32_t min, int32_t max,
                    int32_t& out) {
  // Compared at 64 bits before narrowing, as 4294967297 would otherwise become 1 and pass. A
  // negative max is ruled out first, because cast to unsigned it would turn into a huge limit that
  // accepts everything.
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (max < 0 || v > static_cast<uint64_t>(max)) return false;
    const auto narrowed = static_cast<int32_t>(v);
    if (narrowed < min) return false;
    out = narrowed;
    return true;
  }
  // Unsigned values have all returned above, so negative ones arrive here. A number written as 5.0
  // is stored as floating point and falls through to the refusal.
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < min || v > max) return false;
    out = static_cast<int32_t>(v);
    return true;
  }
  return false;
}

bool numberInRange(const Json& value, double min, double max, double& out) {
  // Integers count as numbers too, so 1 and 1.0 are both accepted.
  if (!value.is_number()) return false;
  const double v = value.get<double>();
  if (!std::isfinite(v) || !(v >= min && v <= max)) return false;
  out = v;
  return true;
}

}  // namespace

// The pointer refers into the object passed in, so it is valid only while that object lives and
// the member stays in place.
const Json* member(const Json& from, std::string_view key) {
  if (!from.is_object()) return nullptr;
  const auto it = from.find(key);
  return it == from.end() ? nullptr : &*it;
}

std::string formatBound(double value) {
  // "%f" of a large double runs to hundreds of digits; size the buffer
  // from the first pass instead of guessing.
  const int length = std::snprintf(nullptr, 0, "%f", value);
  if (length <= 0) return {};
  // One extra character makes room for the terminating null that snprintf writes; the resize below
  // removes it again. A bound of 0.95 comes out as "0.950000", 8 characters from a buffer of 9.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%f", value);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

bool readInt(const Json& from, std::string_view key, int32_t min, int32_t max,
             int32_t& out, std::string& error) {
  const Json* value = member(from, key);
  if (!value) return true;
  if (integerInRange(*value, min, max, out)) return true;
  error = keyText(key) + " must be an integer from " + std::to_string(min) +
          " to " + std::to_string(max);
  return false;
}

bool readNumber(const Json& from, std::string_view key, double min,
                double max, double& out, std::string& error) {
  const Json* value = member(from, key);
  if (!value) return true;
  if (numberInRange(*value, min, max, out)) return true;
  error = keyText(key) + " must be a number from " + formatBound(min) +
          " to " + formatBound(max);
  return false;
}

// Has the same check as readNumber with bounds 0 and 1, but its message says "from 0 to 1" instead
// of spelling out six decimals.
bool readFraction(const Json& from, std::string_view key, double& out,
                  std::string& error) {
  const Json* value = member(from, key);
  if (!value) return true;
  if (numberInRange(*value, 0.0, 1.0, out)) return true;
  error = keyText(key) + " must be a number from 0 to 1";
  return false;
}

bool readBool(const Json& from, std::string_view key, bool& out,
              std::string& error) {
  const Json* value = member(from, key);
  if (!value) return true;
  if (value->is_boolean()) {
    out = value->get<bool>();
    return true;
  }
  error = keyText(key) + " must be true or false";
  return false;
}

bool readEnum(const Json& from, std::string_view key,
              std::span<const std::string_view> choices, std::string& out,
              std::string& error) {
  const Json* value = member(from, key);
  if (!value) return true;
  // A value that isn't a string and a string that matches no choice both end at the message below,
  // which lists the choices in the order given.
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    for (const std::string_view choice : choices) {
      if (text == choice) {
        out = choice;
        return true;
      }
    }
  }
  error = keyText(key) + " must be one of: ";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) error += ", ";
    error += choices[i];
  }
  return false;
}

// Lets callers write the choices as a braced list. The span only borrows that list, which lives
// until the call ends, so the other overload must not keep it.
bool readEnum(const Json& from, std::string_view key,
              std::initializer_list<std::string_view> choices,
              std::string& out, std::string& error) {
  return readEnum(from, key,
                  std::span<const std::string_view>(choices.begin(),
                                                    choices.size()),
                  out, error);
}

bool readString(const Json& from, std::string_view key, std::size_t maxBytes,
                bool required, std::string& out, std::string& error) {
  const Json* value = member(from, key);
  if (!value) {
    if (!required) return true;
    error = keyText(key) + " is required";
    return false;
  }
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    // Length is counted in bytes, so "é" in UTF-8 uses two of maxBytes. An empty string is refused
    // even when the key is optional; to leave a value out, a client omits the key.
    if (!text.empty() && text.size() <= maxBytes) {
      out = text;
      return true;
    }
  }
  error = keyText(key) + " must be a string of 1 to " +
          std::to_string(maxBytes) + " characters";
  return false;
}

bool readNullableString(const Json& from, std::string_view key,
                        std::size_t maxBytes, std::optional<std::string>& out,
                        std::string& error) {
  const Json* value = member(from, key);
  if (!value || value->is_null()) {
    // Clears whatever the caller had set, where the other readers leave the default in place for
    // an absent key.
    out.reset();
    return true;
  }
  std::string text;
  // Reads into a local first, so a refused value leaves the caller's optional as it was.
  if (!readString(from, key, maxBytes, true, text, error)) return false;
  out = std::move(text);
  return true;
}

}  // namespace tolvan::params
