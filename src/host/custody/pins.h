// The publisher pins compiled into a program.
#pragma once

#include "platform/authenticode/authenticode.h"

namespace kiv::host::custody {

// The pins the program was built with (the KIV_PUBLISHER_* settings), without timestamp roots;
// all empty when the build set none, and then every program is refused. One definition per
// program (pins.cc): the library's, compiled with the build's settings, or a program's own copy
// compiled with the pins of a signing hierarchy made for it (kiv_publisher_pins in CMake).
platform::PublisherProfile BuiltInPublisherPins();

}  // namespace kiv::host::custody
