#pragma once

#include "client/core/encoderport.h"

#include <memory>

// The card encoder library's port: the six exports of libcrelox.so. Only
// the programs link the library; the client's core knows the port alone.
std::unique_ptr<EncoderPort> EncoderLibraryPort();
