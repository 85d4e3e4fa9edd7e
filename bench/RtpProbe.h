#pragma once

// An RTP-sized probe datagram: a 12-byte RTP head whose SSRC names the stream and whose sequence
// number counts its datagrams, then the sender's steady-clock time in nanoseconds and whether the
// probe counts (sent in a measured round), padded to the size of a 20 ms G.711 packet. The echo
// returns it unchanged, so the time it carries gives the round trip.

#include <chrono>
#include <cstdint>
#include <cstring>

namespace RtpProbe {

using Clock = std::chrono::steady_clock;

constexpr int SIZE = 172;
constexpr int PACKETS_PER_SECOND = 50;
constexpr std::chrono::milliseconds PERIOD{1000 / PACKETS_PER_SECOND};

constexpr int SEQUENCE_AT = 2;
constexpr int SSRC_AT = 8;
constexpr int SENT_AT = 12;
constexpr int MEASURED_AT = 20;

struct Seen {
    uint32_t stream = 0;
    Clock::time_point sent;
    bool measured = false;
};

inline void putBigEndian(unsigned char* at, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        at[i] = static_cast<unsigned char>(value & 0xff);
}

inline uint64_t bigEndian(const unsigned char* at, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | at[i];
    return value;
}

// Writes the whole probe into `out` (SIZE bytes).
inline void write(char* out, uint32_t stream, uint16_t sequence, Clock::time_point sent, bool measured)
{
    auto* bytes = reinterpret_cast<unsigned char*>(out);
    std::memset(bytes, 0, SIZE);
    bytes[0] = 0x80; // version 2
    bytes[1] = 0x00; // payload type 0
    putBigEndian(bytes + SEQUENCE_AT, sequence, 2);
    putBigEndian(bytes + SSRC_AT, stream, 4);
    putBigEndian(bytes + SENT_AT, static_cast<uint64_t>(sent.time_since_epoch().count()), 8);
    bytes[MEASURED_AT] = measured ? 1 : 0;
}

// False for anything that is not a whole probe.
inline bool read(const char* in, int length, Seen& seen)
{
    if (length != SIZE)
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(in);
    if (bytes[0] != 0x80)
        return false;
    seen.stream = static_cast<uint32_t>(bigEndian(bytes + SSRC_AT, 4));
    seen.sent = Clock::time_point(Clock::duration(static_cast<Clock::rep>(bigEndian(bytes + SENT_AT, 8))));
    seen.measured = bytes[MEASURED_AT] != 0;
    return true;
}

} // namespace RtpProbe
