// SPDX-License-Identifier: BSD-3-Clause
// The lines a run that cannot go on writes to standard error before its
// fatal stop, each complete with its line feed.
#pragma once

namespace kestrel {

/// A job with too few processes, in the world or in a node group.
inline constexpr char kProcessCountMessage[] = "Incorrect number of processes...\n";

/// A process that could not open the configuration file: printf format whose
/// one %s is the file's name.
inline constexpr char kOpenFailureFormat[] = "Unable to open configuration file %s ...\n";

/// Values that processes read differently, or that cannot be run.
inline constexpr char kBadValuesMessage[] = "Incorrect values of input parameters...\n";

/// A node group whose sweeps reached their bound (sweep_bound) without a
/// sorted verdict: printf format whose two %lld are the last sweep made and
/// the bound, the same number.
inline constexpr char kSweepBoundFormat[] =
    "Not sorted after sweep %lld of %lld, the most a run needs...\n";

}  // namespace kestrel
