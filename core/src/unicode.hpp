#pragma once
// The declarations are public; this name stays for the existing callers inside core.
#include "lumvex/core/unicode.hpp"
