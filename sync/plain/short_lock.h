// SPDX-License-Identifier: MIT
// The plain build's short lock: a mutex.
#pragma once

#include <mutex>

using ShortLock = std::mutex;
