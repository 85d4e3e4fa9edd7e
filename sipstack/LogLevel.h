#pragma once

namespace sipstack {

// The stack's log levels, most severe first. A line is handed on when its level is at or under
// the level the log was initialised with; Bogus hands on every line.
enum class LogLevel { None = -1, Crit = 2, Err = 3, Warning = 4, Info = 6, Debug = 7, Stack = 8, Bogus = 666 };

} // namespace sipstack
