#pragma once

namespace zelnor {

/// Parses the process arguments, prints help, version or a validation
/// message when asked or needed, otherwise runs; returns the exit status.
int cli(int argc, char** argv);

}  // namespace zelnor
