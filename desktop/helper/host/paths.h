// The service's data folder, by the shared path rules.
#pragma once

#include <optional>
#include <string>

#include "common/paths.h"

namespace orlinq {

// The data folder for a value of "ProgramData": that folder joined with
// "Orlinq", or the relative "Orlinq" when the value is missing or empty.
std::string dataDirFor(const std::optional<std::string>& programData,
                       PathStyle style = kNativeStyle);

// The data folder of this process, from its environment (in the platform
// adapter file).
std::string dataDir();

}  // namespace orlinq
