// Local range lists: destinations whose traffic skips the tunnel.
#pragma once

#include <optional>
#include <vector>

#include "common/big_alloc.h"
#include "common/error.h"
#include "common/ip.h"
#include "helper/protocol.h"

namespace orlinq {

// A list of prefixes; local range lists run to hundreds of thousands.
using PrefixList = BigVector<IPPrefix>;

struct LocalPrefixes {
  PrefixList v4;  // in the order met
  PrefixList v6;
};

// Checks every entry of both lists ("v4" first, then "v6") and sorts the
// prefixes by the family of each entry (not by the list it stands in).
// Errors: "too many local ranges", "invalid local range".
Result<LocalPrefixes> parseLocal(const std::optional<LocalRanges>& local);

}  // namespace orlinq
