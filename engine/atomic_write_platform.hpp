// The names under which the publisher still reaches the file primitives and
// the random source. They are platform/new_file.hpp's and
// platform/random.hpp's; new code includes those.
#pragma once

#include "engine/atomic_write_detail.hpp"
#include "platform/new_file.hpp"
#include "platform/random.hpp"

namespace updater::detail {

using platform::create_exclusive;
using platform::NewFile;
using platform::random_bytes;

}  // namespace updater::detail
