/*
 * Turns a programme format's size and rate into JSON.
 */
#include "production/ProgramFormat.h"

namespace tolvan {

Json ProgramFormat::toJson() const { return {{"width", width}, {"height", height}, {"fps", fps}}; }

}  // namespace tolvan
