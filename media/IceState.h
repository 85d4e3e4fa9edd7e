#pragma once

// Where one pair of the ICE check list stands. The names are what the log lines print.
enum e_IceState { Waiting = 0, InProgress = 1, Succeded = 2, Failed = 3, Frozen = 4 };

const char* iceStateName(e_IceState state);
