#pragma once

#include "domain/models.h"

#include <optional>
#include <vector>

// The televisions of the last search, kept between runs so that `pair` can
// name one of them. Device descriptions only: nothing secret.
namespace DiscoveryCache {

QString path();
void save(const std::vector<TvDevice> &devices);
// Nothing when no search has been kept (or the file cannot be read).
std::optional<std::vector<TvDevice>> load();
// A device by its number in the list (from 1), its address, or address:port.
std::optional<TvDevice> select(const std::vector<TvDevice> &devices, const QString &selector);

} // namespace DiscoveryCache
