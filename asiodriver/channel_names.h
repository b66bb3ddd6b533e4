// The names the driver gives its channels in ASIOChannelInfo: "In ORVANTIS VESKA-2 USB 1/2:L" for input
// channel 0, "... 1/2:R" for channel 1, "Out ORVANTIS VESKA-2 USB 3/4:L" for output channel 2, and so
// on: an even channel c carries the numbers c + 1 and c + 2 and the ending ":L", an odd channel c the
// numbers c and c + 1 and ":R".
//
// The record's name field holds 31 characters and a terminator, so from output pair 11/12 on the full
// name does not fit. The fixed shortening rule: a name that does not fit leaves the maker "ORVANTIS "
// out of the device name ("Out VESKA-2 USB 11/12:L"); one that still does not fit is cut off at 31
// characters. The field is always terminated and nothing is written past it.
#pragma once

#include "platform/asio/asio.h"

void FormatChannelName(bool input, LONG channel, char (&name)[kAsioNameBytes]);
