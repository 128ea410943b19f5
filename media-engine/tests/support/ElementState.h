// What a test reads back of an element: an enumerated property by its nick,
// and what one of its pads is linked to.
#pragma once

#include <gst/gst.h>

#include <string>

namespace tolvan::test {

// The nick of the property's value; empty when it is no enumeration.
std::string enumNick(GstElement* element, const char* property);

// The element on the other side of the element's pad `pad`; null when the
// pad is missing or unlinked. Borrowed: only for comparing.
GstElement* linkedElement(GstElement* element, const char* pad);

}  // namespace tolvan::test
