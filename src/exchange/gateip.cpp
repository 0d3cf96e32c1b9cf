// The IP exchange. Does nothing until the IP gate lands: no node is called, no host listens.
#include "exchange.h"

void CallNodes(int) {}

IpHostThread *StartIpHost(quint16) {
    return nullptr;
}

void StopIpHost(IpHostThread *) {}
