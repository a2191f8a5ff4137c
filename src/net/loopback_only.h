#pragma once
// Development runs (`make run`) listen on 127.0.0.1 alone: the agent serves this machine's
// real files as root, and a development login must not open them to the network. Set once
// at start, before any listener; every TCP listener of the process then binds 127.0.0.1
// (IPv4 only) instead of every address.
namespace ha {

void setTcpListenersOnLoopbackOnly(bool value);
bool tcpListenersOnLoopbackOnly();

}  // namespace ha
