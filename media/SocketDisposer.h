#pragma once

#include <memory>

class UdpSocket;

// How a media session lets go of a socket it was given. A tunnelled or relayed socket may still
// be owed an answer by the server (its reservation, its release): deleting it would leave that
// answer to a freed handler, so it is ended and frees itself; a plain socket is deleted.
struct SocketDisposer {
    void operator()(UdpSocket* socket) const { dispose(socket); }
    // Null is allowed.
    static void dispose(UdpSocket* socket);
};

// A socket a media session owns.
using OwnedUdpSocket = std::unique_ptr<UdpSocket, SocketDisposer>;
