#pragma once

// The cipher choice of a TLS client connection. Every mode encrypts: the names are kept for the
// settings and the log, the suites behind them are modern AEAD ones (see SslManager).
enum EncryptionMode { NO_ENCRYPTION = 0, FAST_ENCRYPTION = 1, SLOW_ENCRYPTION = 2 };

// The mode's name in the log; "Unknown" for any other value.
inline const char* encryptionModeName(EncryptionMode mode)
{
    switch (mode) {
    case NO_ENCRYPTION:
        return "No encryption";
    case FAST_ENCRYPTION:
        return "Fast encryption";
    case SLOW_ENCRYPTION:
        return "Slow encryption";
    }
    return "Unknown";
}
