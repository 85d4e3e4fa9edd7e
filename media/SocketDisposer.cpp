/*
 * Ends tunnelled sockets through destroy and deletes others; null reaches delete, which ignores
 * it.
 */
#include "media/SocketDisposer.h"

#include "net/UdpSocket.h"
#include "tunnel/TunneledUdpSocket.h"

void SocketDisposer::dispose(UdpSocket* socket)
{
    if (auto* relayed = dynamic_cast<TunneledUdpSocket*>(socket))
        relayed->destroy();
    else
        delete socket;
}
