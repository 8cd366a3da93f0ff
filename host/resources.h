// Resources of the executable, built into the program.
#pragma once

#include "platform/version_info.h"

// The version resource: fixed file and product version, stamped at build time.
const platform::FixedFileInfo& versionResource();
