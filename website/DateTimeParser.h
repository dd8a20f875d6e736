// The date-time text of the event forms: what a browser's "datetime-local" input sends.
#pragma once

#include "foundation/TimeStamp.h"

#include <string>

// "YYYY-MM-DDTHH:MM" (or a space for the T), read as UTC; anything after the minute is ignored and
// out-of-range fields are carried over. Throws quelm::Exception naming the part that failed.
TimeStamp parseEventDateTime(const std::string& text);
